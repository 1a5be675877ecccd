#include "undo/restore_rows.h"

#include "library/row_write.h"

#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <functional>
#include <limits>
#include <mutex>
#include <tuple>

#include <fmt/format.h>

#include "catalog/photo_rows.h"
#include "catalog/shared.h"
#include "core/filekinds.h"
#include "core/strict_json.h"
#include "core/text.h"
#include "core/utf8.h"
#include "metadata/file_meta.h"
#include "library/content_proofs.h"
#include "library/derived_copies.h"
#include "library/file_acts.h"
#include "library/file_guard.h"
#include "library/folder_identity.h"
#include "library/folders.h"
#include "imaging/thumbs.h"
#include "journal/journal.h"
#include "library/own_file.h"
#include "library/photo_place.h"
#include "library/placing.h"
#include "platform/durable.h"
#include "library/transfer.h"
#include "library/trash_acts.h"
#include "ledger/ledger.h"
#include "restructure/restructure.h"
#include "settings/folders.h"
#include "core/paths.h"
#include "settings/settings.h"

namespace undo {

namespace fs = std::filesystem;

void follow_side_files(catalog::Connection& conn, const std::vector<SideFilesToFollow>& follows,
                       std::vector<std::string>& notes) {
    for (const auto& f : follows) {
        // A side file edited since the program last wrote it stays where it is; the run says so.
        std::vector<std::string> kept;
        (void)restructure::follow_companions(conn, f.photo_id, f.home, f.away, &kept);
        for (auto& sentence : kept) notes.push_back(fmt::format("{}: {}", f.home.filename().string(), sentence));
    }
}

namespace {

bool exists_at(const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0;
}

bool row_exists(catalog::Connection& conn, const char* sql, int64_t id) {
    auto st = conn.prepare(sql);
    if (!st) return false;
    st->bind(1, id);
    auto row = st->step();
    return row && *row;
}

void write_artifact(catalog::Connection& conn, int64_t photo_id, const char* tier, const std::string& rel_path,
                    uint64_t bytes) {
    auto st = conn.prepare("INSERT OR REPLACE INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (?1, ?2, ?3, ?4)");
    if (!st) return;
    st->bind(1, photo_id).bind(2, tier).bind(3, rel_path).bind(4, static_cast<int64_t>(bytes));
    (void)st->run();
}

// The photo's thumbnail that came back from the Trash with it, to the name its row recorded
// when it was removed, recorded as its thumb artifact again: only proven to be that copy. A
// photo without one gets one made once its rows have committed (make_missing_thumbnails): a
// thumbnail made here, inside the item's transaction, would stay behind with no row naming it
// whenever that transaction is rolled back or the run is killed before it commits.
bool thumb_came_back(catalog::Connection& conn, const fs::path& root, const settings::Settings& settings,
                     int64_t photo_id, const journal::PhotoSnapshot& p) {
    for (const auto& a : p.artifacts) {
        if (a.tier != "thumb" || !a.content_hash || a.content_hash->empty()) continue;
        const file_guard::ArtifactRow row{photo_id, a.tier, a.rel_path, a.bytes, a.content_hash};
        if (!file_guard::prove_artifact(file_guard::Roots::of(root, settings), row, file_guard::Act::Move)) continue;
        auto st = conn.prepare(
            "INSERT OR REPLACE INTO artifacts(photo_id, tier, rel_path, bytes, content_hash) VALUES (?1, 'thumb', ?2, "
            "?3, ?4)");
        if (!st) return false;
        st->bind(1, photo_id).bind(2, a.rel_path).bind(3, a.bytes).bind(4, *a.content_hash);
        return st->run().has_value();
    }
    return false;
}

// A row standing for the snapshot's photo already (an earlier run's undo that wrote its rows
// and stopped): reused only while the file at its place holds the snapshot's bytes, so a file
// of the same length put there is never taken for the photo brought back.
std::optional<int64_t> reusable_row(catalog::Connection& conn, const file_guard::Roots& roots,
                                    const journal::PhotoSnapshot& p) {
    if (core::trim_white_space(p.rel_path).empty()) return std::nullopt;
    std::vector<int64_t> candidates;
    {
        auto st = conn.prepare(
            "SELECT id FROM photos WHERE rel_path=?1 AND hash=?2 AND raw_linked=?3 AND COALESCE(original_abs_path,'')="
            "COALESCE(?4,'') ORDER BY id LIMIT 64");
        if (!st) return std::nullopt;
        st->bind(1, p.rel_path).bind(2, p.hash).bind(3, p.raw_linked).bind(4, p.original_abs_path);
        for (;;) {
            auto row = st->step();
            if (!row || !*row) break;
            if (!st->is_null(0)) candidates.push_back(st->column_int(0));
        }
    }
    if (candidates.empty() || p.size < 0) return std::nullopt;
    const auto size = static_cast<uint64_t>(p.size);
    const bool held = p.raw_linked ? p.original_abs_path && file_guard::prove_found(fs::path(*p.original_abs_path), size,
                                                                                    p.hash, file_guard::Act::Examine)
                                   : file_guard::prove_file(roots, p.rel_path, size, p.hash, file_guard::Act::Examine)
                                         .has_value();
    if (!held) return std::nullopt;
    return candidates.front();
}

void add_to_index(lookalike_index::LockedIndex* lookalikes, int64_t photo_id, const journal::PhotoSnapshot& p) {
    if (!lookalikes || !p.phash) return;
    std::lock_guard lock(lookalikes->mutex);
    lookalikes->index.insert(photo_id, static_cast<uint64_t>(*p.phash));
}

Result<std::optional<int64_t>> restore_duplicate(catalog::Connection& conn, const RestoreItem& item,
                                                 const journal::DuplicateSnapshot& d) {
    auto st = conn.prepare(
        "INSERT INTO duplicates(hash, size, original_name, source_path, archive_path, matched_photo_id, batch_id, "
        "raw_linked) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    if (!st) return fail(st.error());
    const std::string archive = item.file_path ? item.file_path->string() : d.archive_path;
    st->bind(1, d.hash).bind(2, d.size).bind(3, d.original_name).bind(4, d.source_path).bind(5, archive);
    st->bind(6, d.matched_photo_id).bind(7, d.batch_id).bind(8, d.raw_linked);
    if (auto done = st->run(); !done) return fail(done.error());
    return std::optional<int64_t>(conn.last_insert_rowid());
}

Result<std::optional<int64_t>> restore_review(catalog::Connection& conn, const journal::ReviewSnapshot& r) {
    std::optional<int64_t> folder = r.folder_id;
    if (folder && !row_exists(conn, "SELECT 1 FROM folders WHERE id=?1", *folder)) folder.reset();
    auto st = conn.prepare(
        "INSERT INTO review_queue(held_rel_path, hash, phash, size, original_name, source_path, folder_id, "
        "match_photo_id, likeness, taken_at, year, month, raw_linked, width, height, gps_lat, gps_lon) VALUES (?1, ?2, "
        "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)");
    if (!st) return fail(st.error());
    st->bind(1, r.held_rel_path).bind(2, r.hash).bind(3, r.phash).bind(4, r.size).bind(5, r.original_name);
    st->bind(6, r.source_path).bind(7, folder).bind(8, r.match_photo_id).bind(9, r.likeness).bind(10, r.taken_at);
    st->bind(11, static_cast<int64_t>(r.year)).bind(12, static_cast<int64_t>(r.month)).bind(13, r.raw_linked);
    st->bind(14, r.width).bind(15, r.height).bind(16, r.gps_lat).bind(17, r.gps_lon);
    if (auto done = st->run(); !done) return fail(done.error());
    return std::optional<int64_t>();
}

Result<std::optional<int64_t>> restore_group(catalog::Connection& conn, const journal::RowSnapshot::GroupResolved& g) {
    if (!row_exists(conn, "SELECT 1 FROM dup_groups WHERE id=?1", g.group_id))
        return fail("the group no longer exists (it may have changed since)");
    if (auto st = conn.prepare("UPDATE dup_groups SET resolved_at=NULL WHERE id=?1")) {
        st->bind(1, g.group_id);
        (void)st->run();
    }
    for (const int64_t kept : g.kept_member_ids)
        if (auto st = conn.prepare("UPDATE dup_members SET kept=0 WHERE id=?1")) {
            st->bind(1, kept);
            (void)st->run();
        }
    for (const auto& m : g.recycled_members) {
        std::optional<int64_t> sibling;
        if (auto st = conn.prepare("SELECT restored_new_id FROM undo_items WHERE id=?1 AND restored=1")) {
            st->bind(1, m.sibling_item_id);
            if (auto row = st->step(); row && *row && !st->is_null(0)) sibling = st->column_int(0);
        }
        if (!sibling) continue;  // its own item has not come back: the member stays out
        // A photo that came back with its own rows is in the group already.
        if (m.is_photo) {
            auto st = conn.prepare("SELECT 1 FROM dup_members WHERE group_id=?1 AND photo_id=?2");
            if (st) {
                st->bind(1, g.group_id).bind(2, *sibling);
                if (auto row = st->step(); row && *row) continue;
            }
        }
        auto st = conn.prepare(
            "INSERT INTO dup_members(group_id, photo_id, duplicate_id, bytes, width, height, format, taken_at, "
            "source_path, likeness, is_raw_linked, kept) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, 0)");
        if (!st) continue;
        st->bind(1, g.group_id);
        st->bind(2, m.is_photo ? sibling : std::nullopt).bind(3, m.is_photo ? std::nullopt : sibling);
        st->bind(4, m.bytes).bind(5, m.width).bind(6, m.height).bind(7, m.format).bind(8, m.taken_at);
        st->bind(9, m.source_path).bind(10, m.likeness).bind(11, m.is_raw_linked);
        (void)st->run();
    }
    return std::optional<int64_t>();
}

// A previous value as the statement takes it.
void bind_json(catalog::Statement& st, int index, const core::Json& v) {
    if (v.is_null()) st.bind_null(index);
    else if (v.is_boolean()) st.bind(index, static_cast<int64_t>(v.get<bool>() ? 1 : 0));
    else if (v.is_number_integer() && !v.is_number_unsigned()) st.bind(index, v.get<int64_t>());
    else if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        st.bind(index, static_cast<int64_t>(v.get<uint64_t>()));
    else if (v.is_number()) st.bind(index, v.get<double>());
    else if (v.is_string()) st.bind(index, v.get_ref<const std::string&>());
    else st.bind(index, strict_json::dump_compact(v));
}

Result<std::optional<int64_t>> restore_merge(catalog::Connection& conn, const journal::RowSnapshot::MetaMerge& m) {
    auto count = conn.query_int(fmt::format("SELECT COUNT(*) FROM photos WHERE id={}", m.photo_id));
    if (!count || !*count || **count == 0) return fail("the photo whose metadata was merged no longer exists");
    std::vector<std::pair<std::string, const core::Json*>> fields;
    for (auto it = m.before.begin(); it != m.before.end(); ++it) fields.emplace_back(it.key(), &it.value());
    std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, value] : fields) {
        if (!metadata::is_carried_column(name))
            return fail("unknown metadata column in the undo record: " + name);
        // The name is one of the fixed column names checked just above.
        auto st = conn.prepare(fmt::format("UPDATE photos SET {}=?1 WHERE id=?2", name));
        if (!st) return fail(st.error());
        bind_json(*st, 1, *value);
        st->bind(2, m.photo_id);
        if (auto done = st->run(); !done) return fail(done.error());
        if (auto del = conn.prepare("DELETE FROM meta_provenance WHERE photo_id=?1 AND field=?2")) {
            del->bind(1, m.photo_id).bind(2, name);
            (void)del->run();
        }
    }
    return std::optional<int64_t>();
}

// ---- files that an action moved --------------------------------------------------------------

// What proves that a file is the one an action moved: the bytes it recorded (only equal bytes
// count, whatever stands there with the same length), or, for a file it moved by a rename and
// recorded no bytes for, the identity the rename kept.
struct Proof {
    std::string hash;  // 64 hex digits, or empty
    uint64_t size = 0;
    std::vector<own_file::Identity> identities;
};

// The bytes a photo's file held when the action moved it: those recorded as rewritten in
// place, else those it was imported with.
Proof photo_proof(const journal::PhotoSnapshot& p) {
    return Proof{journal::file_bytes_of(p), static_cast<uint64_t>(std::max<int64_t>(p.size, 0)), {}};
}

struct MoveBack {
    fs::path root;  // the library folder: a place below it is reached by its names there
    fs::path home, away;
    Proof proof;
    std::string home_taken, away_missing, move_failed_prefix;
    // The file went out of the library (a video moved out): a copy of it left away by a move
    // back that was cut short is no row's, and goes once the file is home.
    bool away_outside = false;
    // The name a copy back from another drive is made under, fixed by the undo item (in the
    // journal before the undo began): a rerun tells the copy a kill left as its own. Likewise
    // the copy away again when the catalog refuses the move back.
    std::string token;
    std::string back_token;
    // The folders the settings set outside the library (the video folder, the RAW vault, the
    // duplicates archive, a sorting folder): a home below one of them is reached from it as a
    // home in the library is from the library, never through a link at a dated folder's name.
    std::vector<library::FilingFolder> outside;
};

std::string copy_token(int64_t item_id) { return fmt::format("{:032x}", static_cast<uint64_t>(item_id)); }
// The name a copy away again (a move back the catalog refused) is made under: the item's own
// too, and never the same as the copy home.
std::string back_token(int64_t item_id) { return fmt::format("b{:031x}", static_cast<uint64_t>(item_id)); }

std::string io_text(const library::IoError& e) { return e.message; }

MoveBack& named_by(MoveBack& m, int64_t item_id) {
    m.token = copy_token(item_id);
    m.back_token = back_token(item_id);
    return m;
}

// The same, for a home that may lie below a folder the settings set outside the library: the
// undo's records do not carry the settings, so the run's own name those folders.
MoveBack& named_by(MoveBack& m, int64_t item_id, const settings::Settings& settings) {
    m.outside = library::outside_folders(m.root, settings);
    return named_by(m, item_id);
}

// What an earlier try at the item left under its own names when a kill cut a copy short,
// home or away again, goes first: only what proves to be that copy, the bytes the item
// recorded or the start of the file it was copied from, standing there still. The names are
// fixed by the item's number, so anyone can put a file at one: such a file stays.
void clear_own_leftovers(const MoveBack& m) {
    for (const auto& [at, token, from] :
         {std::tuple{m.home, m.token, m.away}, std::tuple{m.away, m.back_token, m.home}}) {
        if (token.empty()) continue;
        file_guard::Roots roots = file_guard::Roots::library_only(m.root);
        for (const fs::path& place : {at, from}) roots.others.push_back(place.parent_path());
        const own_file::Recorded mine{at, token, std::nullopt, m.proof.hash};
        (void)file_acts::remove_own_staged(roots, mine, m.proof.size, from.string());
    }
}

// The file back where the action had put it, when the catalog refuses the move back.
void send_away_again(const MoveBack& m) { (void)library::place_file(m.home, m.away, m.back_token); }

// How the guard reaches a place: below the library by its names there, anywhere else from the
// folder that holds it.
std::pair<file_guard::Roots, fs::path> reach(const fs::path& root, const fs::path& place) {
    const fs::path rel = place.lexically_normal().lexically_relative(root.lexically_normal());
    if (!root.empty() && !rel.empty() && rel != "." && *rel.begin() != "..") return {file_guard::Roots::library_only(root), rel};
    return {file_guard::Roots::library_only(place.parent_path()), place.filename()};
}

// The file at `place`, held open, when it is the one the action moved (see Proof); the
// guard's refusal otherwise.
file_guard::Guarded<file_guard::Proven> prove_moved(const fs::path& root, const fs::path& place, const Proof& proof,
                                                    file_guard::Act act) {
    const auto [roots, rel] = reach(root, place);
    const std::string shown = core::path_text(place);
    if (!proof.hash.empty()) return file_guard::prove_file_named(roots, rel, proof.size, proof.hash, act, shown);
    return file_guard::prove_renamed(roots, rel, proof.identities, act, shown);
}

std::function<void()>& moved_home_observer() {
    static std::function<void()> observer;
    return observer;
}

// The proven file into home's folder, held open from the library down one name at a time
// without following a link: a link (or a file) put at a folder's name on the way never leads the
// file somewhere else under the name its row records. Across drives the copy goes into the
// folder just checked.
Status put_home(const MoveBack& m, const file_guard::Proven& file) {
    auto into = library::hold_folder_in_library(m.root, m.outside, m.home.parent_path(), /*make=*/true);
    if (!into) return fail(m.move_failed_prefix + into.error());
    if (auto same = file.still_the_same(); !same) return fail(std::move(same.error().sentence));
    const int moved = file_acts::rename_proven(file, *into, m.home.filename().string());
    if (moved == 0) {
        (void)into->sync();
    } else {
        if (moved != EXDEV) return fail(m.move_failed_prefix + core::errno_text(moved));
        if (auto placed = library::copy_proven_across(file, *into, m.home.filename().string(), m.token); !placed)
            return fail(m.move_failed_prefix + io_text(placed.error()));
        // The copy home reached the disk before the only other copy goes, and that goes only as
        // the file proven away: another file put at its name since stays (and the next try, or
        // `drop_far_copy`, finds both standing, as a kill here would have left them).
        const auto [roots, rel] = reach(m.root, file.path());
        if (file_guard::remove_proven(roots, rel, file.identity(), core::path_text(file.path())))
            (void)platform::sync_folder(file.path().parent_path());
    }
    if (const auto& observer = moved_home_observer()) observer();
    return {};
}

// A copy back from another drive cut short once the copy had its name home and before the file
// it was copied from went: that file, away, still holds the very bytes proven home (`hash`),
// and goes as the move would have removed it, only as the file so proven; anything else
// standing there stays.
void drop_far_copy(const MoveBack& m, const std::string& hash, uint64_t size) {
    if (hash.empty() || !exists_at(m.away)) return;
    const Proof same{hash, size, {}};
    if (auto left = prove_moved(m.root, m.away, same, file_guard::Act::Delete)) {
        const auto [roots, rel] = reach(m.root, m.away);
        if (file_guard::remove_proven(roots, rel, left->identity(), core::path_text(m.away)))
            (void)platform::sync_folder(m.away.parent_path());
    }
}

// Steps 1 to 4 of every moved file: nothing when the file is home afterwards, else the
// sentence. Only the very file the action moved counts, home or away: a file of another
// content standing at home keeps it and stops the item, and one standing away is not brought in.
Status move_home(const MoveBack& m) {
    using Kind = file_guard::Refusal::Kind;
    clear_own_leftovers(m);
    if (exists_at(m.home)) {
        auto home = prove_moved(m.root, m.home, m.proof, file_guard::Act::Move);
        if (!home) return fail(m.home_taken);
        // The file the action moved still standing away, where no move back could have left it
        // as well: the one at home is a copy someone made, and is not taken for it.
        if (exists_at(m.away) && !library::move_may_leave_both(m.away, m.home) &&
            prove_moved(m.root, m.away, m.proof, file_guard::Act::Examine))
            return fail(m.home_taken);
        if (m.away_outside) drop_far_copy(m, home->hash(), home->size());
        return {};
    }
    auto away = prove_moved(m.root, m.away, m.proof, file_guard::Act::Move);
    if (!away) {
        const Kind kind = away.error().kind;
        if (kind == Kind::Missing || kind == Kind::NotPlain || kind == Kind::Link) return fail(m.away_missing);
        return fail(std::move(away.error().sentence));
    }
    return put_home(m, *away);
}

Result<std::optional<int64_t>> restore_moved_photo(catalog::Connection& conn, const fs::path& root,
                                                   const settings::Settings& settings,
                                                   lookalike_index::LockedIndex* lookalikes, const journal::PhotoSnapshot& photo,
                                                   std::vector<std::string>* notes = nullptr) {
    auto id = restore_photo_row(conn, root, settings, photo, notes);
    if (!id) return fail(std::move(id.error()));
    add_to_index(lookalikes, *id, photo);
    return std::optional<int64_t>(*id);
}

MoveBack pair_move(const fs::path& root, const journal::RowSnapshot::PairAdoption& p) {
    return MoveBack{root,
                    root / p.photo.rel_path,
                    fs::path(p.moved_to),
                    photo_proof(p.photo),
                    "something else already sits where this camera JPEG belongs in the library",
                    "the camera JPEG is no longer where it was placed as the RAW's full-quality copy",
                    "could not move the camera JPEG back into the library: "};
}

MoveBack video_move(const fs::path& root, const journal::RowSnapshot::VideoMovedOut& v) {
    MoveBack m{root,
               root / v.photo.rel_path,
               fs::path(v.moved_to),
               photo_proof(v.photo),
               "something else already sits where this video belongs in the library",
               fmt::format("the video is no longer at {}, where the move-out put it", v.moved_to),
               "could not move the video back into the library: "};
    m.away_outside = true;
    return m;
}

MoveBack archived_move(const fs::path& root, const journal::RowSnapshot::PairArchived& a) {
    MoveBack m{root,
               root / a.photo.rel_path,
               fs::path(a.archive_path),
               photo_proof(a.photo),
               "something else already sits where this JPEG belongs in the library",
               fmt::format("the JPEG is no longer at {}, where it was archived beside its RAW", a.archive_path),
               "could not move the JPEG back into the library: "};
    m.away_outside = true;
    return m;
}

constexpr std::string_view kArchivedSince =
    "the archived JPEG was restored or deleted from the archive since, so it was not brought back";

// The archived JPEG's duplicates row still names its place in the archive: else the file is the
// user's now.
Status still_archived(catalog::Connection& conn, const journal::RowSnapshot::PairArchived& a) {
    auto still = journal::moved_file_still_the_items(conn, journal::RowSnapshot{a});
    if (!still) return fail(std::move(still.error()));
    if (!*still) return fail(std::string(kArchivedSince));
    return {};
}

Result<std::optional<int64_t>> restore_pair(catalog::Connection& conn, const fs::path& root,
                                            const settings::Settings& settings, lookalike_index::LockedIndex* lookalikes,
                                            const journal::RowSnapshot::PairAdoption& p, int64_t item_id,
                                            std::vector<std::string>* notes) {
    MoveBack m = pair_move(root, p);
    if (auto home = move_home(named_by(m, item_id, settings)); !home) return fail(std::move(home.error()));
    if (auto st = conn.prepare("DELETE FROM artifacts WHERE photo_id=?1 AND tier='full'")) {
        st->bind(1, p.raw_photo_id);
        (void)st->run();
    }
    return restore_moved_photo(conn, root, settings, lookalikes, p.photo, notes);
}

Result<std::optional<int64_t>> restore_video(catalog::Connection& conn, const fs::path& root,
                                             const settings::Settings& settings, lookalike_index::LockedIndex* lookalikes,
                                             const journal::RowSnapshot::VideoMovedOut& v, int64_t item_id,
                                             std::vector<std::string>* notes) {
    MoveBack m = video_move(root, v);
    if (auto home = move_home(named_by(m, item_id, settings)); !home) return fail(std::move(home.error()));
    return restore_moved_photo(conn, root, settings, lookalikes, v.photo, notes);
}

// The guard's reach for a reorganised photo: the library, its folders, and the duplicates
// archive set outside it, where a duplicate move may have put the photo.
file_guard::Roots relocated_roots(const fs::path& root, const settings::Settings& settings) {
    auto roots = file_guard::Roots::of(root, settings);
    if (auto archive = settings::duplicates_archive_dir(settings)) roots.others.push_back(*archive);
    return roots;
}

MoveBack relocated_move(const fs::path& root, const journal::RowSnapshot::FileRelocated& r) {
    return MoveBack{root,
                    root / r.from_rel,
                    root / r.to_rel,
                    {},
                    "something else already sits where this photo was before it was reorganised",
                    "the photo is no longer at the folder the reorganise moved it to",
                    "could not move the photo back to its original folder: "};
}

// What stands at a reorganised photo's old place: nothing; the photo's own file, back by a run
// cut short after the file went back and before the catalog followed (only the photo's own
// bytes there count, and only while its file no longer stands away, where no move back could
// have left it as well); or something else.
enum class RelocatedHome { Free, Back, Taken };
RelocatedHome relocated_home(catalog::Connection& conn, const file_guard::Roots& roots, const file_guard::PhotoRow& row,
                             const journal::RowSnapshot::FileRelocated& r, const MoveBack& m) {
    if (!exists_at(m.home)) return RelocatedHome::Free;
    if (!file_guard::prove_file(roots, r.from_rel, static_cast<uint64_t>(std::max<int64_t>(row.size, 0)),
                                row.current_hash(), file_guard::Act::Move))
        return RelocatedHome::Taken;
    // The photo's own file still where its row names it, away: the one at home is a copy of
    // its bytes someone made, not the photo's, and the photo stays where it is with its file.
    if (core::trim_white_space(row.rel_path) == core::trim_white_space(r.to_rel) &&
        !library::move_may_leave_both(m.away, m.home) &&
        file_guard::prove_photo(conn, roots, row, file_guard::Act::Examine))
        return RelocatedHome::Taken;
    return RelocatedHome::Back;
}

Result<std::optional<int64_t>> restore_relocated(catalog::Connection& conn, const fs::path& root,
                                                 const settings::Settings& settings,
                                                 const journal::RowSnapshot::FileRelocated& r, int64_t item_id,
                                                 std::vector<std::string>* notes,
                                                 std::vector<SideFilesToFollow>* follow_later) {
    auto row = file_guard::read_photo(conn, r.photo_id);
    if (!row) return fail(std::move(row.error()));
    const auto roots = relocated_roots(root, settings);
    MoveBack m = relocated_move(root, r);
    // The copy home from another drive, and the copy away again when the catalog refuses the
    // move back, are made under names fixed by the undo item: a try cut short by a kill
    // leaves only what the next try tells as its own and removes first.
    clear_own_leftovers(named_by(m, item_id, settings));
    // Back home already, its row still naming the place away, where the file it was copied
    // from may still stand: a copy back from another drive cut short before that file went.
    const RelocatedHome found = relocated_home(conn, roots, *row, r, m);
    const bool far_copy_left = found == RelocatedHome::Back &&
                               core::trim_white_space(row->rel_path) == core::trim_white_space(r.to_rel) &&
                               library::move_may_leave_both(m.away, m.home);
    switch (found) {
        case RelocatedHome::Taken: return fail(m.home_taken);
        case RelocatedHome::Back: break;
        case RelocatedHome::Free: {
            // The file that goes back is the photo's own, proven where its row names it now: a
            // file put in its place since is not carried back.
            if (core::trim_white_space(row->rel_path) != core::trim_white_space(r.to_rel)) return fail(m.away_missing);
            auto proven = file_guard::prove_photo(conn, roots, *row, file_guard::Act::Move);
            if (!proven) {
                if (proven.error().kind == file_guard::Refusal::Kind::Missing) return fail(m.away_missing);
                return fail(std::move(proven.error().sentence));
            }
            if (auto home = put_home(m, *proven); !home) return fail(std::move(home.error()));
            break;
        }
    }
    const std::string rel = library::rel_path_under(root, m.home);
    // The row's length, proven above, and not the item's: the item's is the one the photo had
    // when it was reorganised, and a rewrite in place since (a turn) changed it.
    Status done = library::point_photo_at(conn, r.photo_id, rel);
    if (done) {
        // The reorganise took the photo's standing filing move along to the new place; it
        // comes back with the photo, so that undoing the filing still finds the photo's file.
        if (auto st = conn.prepare(
                "UPDATE meme_moves SET to_rel=?1 WHERE photo_id=?2 AND reversed_at IS NULL AND to_rel=?3 AND "
                "id=(SELECT MAX(id) FROM meme_moves WHERE photo_id=?2)")) {
            st->bind(1, rel).bind(2, r.photo_id).bind(3, library::rel_path_under(root, m.away));
            done = st->run();
        } else {
            done = fail(st.error());
        }
    }
    if (!done) {
        send_away_again(m);
        return fail("the catalog would not accept the move back: " + done.error());
    }
    // The photo is one again: the file home is the one its row names now.
    if (far_copy_left)
        drop_far_copy(m, row->current_hash(), static_cast<uint64_t>(std::max<int64_t>(row->size, 0)));
    if (follow_later) {
        follow_later->push_back(SideFilesToFollow{r.photo_id, m.home, m.away});
        return std::optional<int64_t>();
    }
    std::vector<std::string> kept;
    follow_side_files(conn, {SideFilesToFollow{r.photo_id, m.home, m.away}}, kept);
    if (notes)
        for (auto& sentence : kept) notes->push_back(std::move(sentence));
    return std::optional<int64_t>();
}


// What the straighten recorded of the file it moved: the bytes it proved a copy by, or, for a
// move by a rename, the identity of the file it renamed (and of its copy, when it copied).
Proof straighten_proof(catalog::Connection& conn, const journal::RowSnapshot::ArchiveFileRelocated& a) {
    Proof proof;
    proof.size = static_cast<uint64_t>(std::max<int64_t>(a.bytes, 0));
    if (auto st = conn.prepare("SELECT hash FROM straighten_moves WHERE id=?1 AND plan_id=?2")) {
        st->bind(1, a.move_id).bind(2, a.plan_id);
        if (auto row = st->step(); row && *row)
            if (auto hash = st->column_opt_text(0); hash && hash->size() == 64) proof.hash = core::ascii_lower(*hash);
    }
    // The table is the straighten run's own and may not be there yet.
    if (auto st = conn.prepare("SELECT source_identity, copy_identity, copy_hash FROM straighten_move_owns WHERE move_id=?1")) {
        st->bind(1, a.move_id);
        if (auto row = st->step(); row && *row) {
            for (int column : {0, 1})
                if (auto id = own_file::Identity::parse(st->column_opt_text(column).value_or(""))) proof.identities.push_back(*id);
            if (auto hash = st->column_opt_text(2); proof.hash.empty() && hash && hash->size() == 64)
                proof.hash = core::ascii_lower(*hash);
        }
    }
    return proof;
}

Result<std::optional<int64_t>> restore_straightened(catalog::Connection& conn, const fs::path& root,
                                                    const settings::Settings& settings,
                                                    const journal::RowSnapshot::ArchiveFileRelocated& a, int64_t item_id) {
    // A straightened file goes back only into the archive it came from. When the folder it left
    // was renamed away and a link into the library (or a bind mount of it) put at its name, the
    // way back leads into the library, at a name no row holds or one a photo's row holds while
    // its file is away: the file stays where the straighten put it.
    if (library::is_under_any(library::managed_folders(root.string(), settings), fs::path(a.from_abs)))
        return fail(fmt::format("{} now leads into Orrerium's own folders, so the file stays at {} \u2014 nothing was "
                                "moved",
                                a.from_abs, a.to_abs));
    // The plan walked no other mount inside its root: a folder mounted at a name on the way
    // home since (a bind mount of a library folder) is not the folder the file left.
    if (auto plan_root = conn.query_text(fmt::format("SELECT root FROM straighten_plans WHERE id={}", a.plan_id));
        plan_root && *plan_root && !library::on_mount_of(fs::path(a.from_abs).parent_path(), fs::path(**plan_root)))
        return fail(fmt::format("{} has another folder or drive mounted on its way since the straighten, so the file "
                                "stays at {} \u2014 nothing was moved",
                                a.from_abs, a.to_abs));
    MoveBack m{{},
               fs::path(a.from_abs),
               fs::path(a.to_abs),
               straighten_proof(conn, a),
               fmt::format("something else already sits at {}, where this file was before Orrerium straightened the "
                           "archive \u2014 nothing was overwritten",
                           a.from_abs),
               fmt::format("the file is no longer at {}, where the straighten moved it", a.to_abs),
               fmt::format("could not move {} back to {}: ", a.to_abs, a.from_abs)};
    if (auto home = move_home(named_by(m, item_id, settings)); !home) return fail(std::move(home.error()));
    Status done = fail(std::string());
    if (auto st = conn.prepare(
            "UPDATE straighten_moves SET state='pending', error=NULL, hash=NULL, moved_at=NULL WHERE id=?1 AND "
            "plan_id=?2")) {
        st->bind(1, a.move_id).bind(2, a.plan_id);
        done = st->run();
    } else {
        done = fail(st.error());
    }
    if (!done) {
        send_away_again(m);
        return fail("the plan would not accept the move back: " + done.error());
    }
    return std::optional<int64_t>();
}

// A refused held file goes back to the review queue: its file back from the archive to its
// held place, the duplicates row it became removed, its review row inserted again.
Result<std::optional<int64_t>> restore_held_refused(catalog::Connection& conn, const fs::path& root,
                                                    const settings::Settings& settings,
                                                    const journal::RowSnapshot::HeldRefused& h, int64_t item_id) {
    std::optional<MoveBack> m;
    if (!h.archive_path.empty()) {
        m = MoveBack{root,
                     root / h.review.held_rel_path,
                     fs::path(h.archive_path),
                     Proof{core::ascii_lower(h.review.hash), static_cast<uint64_t>(std::max<int64_t>(h.review.size, 0)), {}},
                     "something else already sits where this held file waited for review",
                     fmt::format("the held file is no longer at {}, where it was archived", h.archive_path),
                     "could not move the held file back into the review queue: "};
        if (auto home = move_home(named_by(*m, item_id, settings)); !home) return fail(std::move(home.error()));
    }
    const auto put_back = [&](std::string why) -> Result<std::optional<int64_t>> {
        if (m) send_away_again(*m);
        return fail(std::move(why));
    };
    auto st = conn.prepare("DELETE FROM duplicates WHERE id=?1 AND hash=?2");
    if (!st) return put_back(st.error());
    st->bind(1, h.duplicate_id).bind(2, h.review.hash);
    if (auto done = st->run(); !done) return put_back(done.error());
    // Restored or emptied from the archive since: the file is the user's to handle now.
    if (conn.changes() == 0)
        return put_back("the archived copy was restored or deleted since, so it was not put back in the review queue");
    if (auto review = restore_review(conn, h.review); !review) return put_back(review.error());
    return std::optional<int64_t>();
}

// A JPEG archived beside its RAW comes back as the photo it was: its file back from the
// archive to its place in the library (only the very bytes archived, never over another file),
// the duplicates row it became removed, and the photo put back under its own id with every row
// that named it. An archived copy restored or deleted from the archive since is the user's now,
// and stays as it is.
Result<std::optional<int64_t>> restore_pair_archived(catalog::Connection& conn, const fs::path& root,
                                                     const settings::Settings& settings,
                                                     lookalike_index::LockedIndex* lookalikes,
                                                     const journal::RowSnapshot::PairArchived& a, int64_t item_id) {
    if (auto there = still_archived(conn, a); !there) return fail(std::move(there.error()));
    MoveBack m = archived_move(root, a);
    if (auto home = move_home(named_by(m, item_id, settings)); !home) return fail(std::move(home.error()));
    const auto put_back = [&](std::string why) -> Result<std::optional<int64_t>> {
        send_away_again(m);
        return fail(std::move(why));
    };
    auto st = conn.prepare("DELETE FROM duplicates WHERE id=?1 AND archive_path=?2");
    if (!st) return put_back(st.error());
    st->bind(1, a.duplicate_id).bind(2, a.archive_path);
    if (auto done = st->run(); !done) return put_back(done.error());
    if (conn.changes() == 0) return put_back(std::string(kArchivedSince));
    auto id = restore_moved_photo(conn, root, settings, lookalikes, a.photo);
    if (!id) return put_back(std::move(id.error()));
    return id;
}

// A held file kept as a photo goes back to the review queue: its file back from where it was
// filed to its held place (only the very bytes held, never over another file), the photo's rows
// removed, its review row inserted again. A photo moved, rewritten or removed since is the
// user's now and stays.
Result<std::optional<int64_t>> restore_held_kept(catalog::Connection& conn, const fs::path& root,
                                                 const settings::Settings& settings,
                                                 lookalike_index::LockedIndex* lookalikes,
                                                 const journal::RowSnapshot::HeldKept& k, int64_t item_id) {
    const std::string held_hash = core::ascii_lower(k.review.hash);
    auto photo = file_guard::read_photo(conn, k.photo_id);
    if (!photo)
        return fail(std::string("the photo kept from the review queue is no longer in the library, so its file was "
                                "not put back on hold"));
    if (photo->rel_path != k.filed_rel || core::ascii_lower(photo->current_hash()) != held_hash)
        return fail(std::string("the photo kept from the review queue was moved or changed since, so it stays in "
                                "the library"));
    MoveBack m{root,
               root / k.review.held_rel_path,
               root / k.filed_rel,
               Proof{held_hash, static_cast<uint64_t>(std::max<int64_t>(k.review.size, 0)), {}},
               "something else already sits where this held file waited for review",
               fmt::format("the kept file is no longer at {}, where it was filed", k.filed_rel),
               "could not move the kept file back into the review queue: "};
    if (auto home = move_home(named_by(m, item_id, settings)); !home) return fail(std::move(home.error()));
    const auto put_back = [&](std::string why) -> Result<std::optional<int64_t>> {
        send_away_again(m);
        return fail(std::move(why));
    };
    if (auto removed = catalog::remove_photo_rows(conn, k.photo_id); !removed) return put_back(removed.error());
    if (auto review = restore_review(conn, k.review); !review) return put_back(review.error());
    if (lookalikes) {
        std::lock_guard lock(lookalikes->mutex);
        lookalikes->index.remove(k.photo_id);
    }
    return std::optional<int64_t>();
}

// An import's History row goes back under its own number, as it stood, and the photos
// this same undo has already brought back (their rows came back without an import, since
// the row was gone) belong to it again. Only the columns the table has now are written,
// named as the table names them; the snapshot's own keys never reach the statement's text.
Result<std::optional<int64_t>> restore_batch(catalog::Connection& conn, int64_t item_id,
                                             const journal::RowSnapshot::BatchRemoved& b) {
    if (row_exists(conn, "SELECT 1 FROM batches WHERE id=?1", b.batch_id))
        return fail(fmt::format("another import now has the number #{}, so this import was not put back in the "
                                "History; its photos are back in the library",
                                b.batch_id));
    std::vector<std::string> columns;
    {
        auto st = conn.prepare("SELECT name FROM pragma_table_info('batches') WHERE name <> 'id' ORDER BY cid");
        if (!st) return fail(st.error());
        for (;;) {
            auto row = st->step();
            if (!row) return fail(row.error());
            if (!*row) break;
            if (b.row.contains(st->column_text(0))) columns.push_back(st->column_text(0));
        }
    }
    std::string names = "id", marks = "?1";
    for (std::size_t i = 0; i < columns.size(); ++i) {
        names += ", " + catalog::quote_identifier(columns[i]);
        marks += fmt::format(", ?{}", i + 2);
    }
    auto st = conn.prepare(fmt::format("INSERT INTO batches({}) VALUES ({})", names, marks));
    if (!st) return fail(st.error());
    st->bind(1, b.batch_id);
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const core::Json& v = b.row.at(columns[i]);
        const int at = static_cast<int>(i + 2);
        if (v.is_null()) st->bind_null(at);
        else if (v.is_string()) st->bind(at, v.get_ref<const std::string&>());
        else if (v.is_number_integer()) st->bind(at, v.get<int64_t>());
        else if (v.is_number_float()) st->bind(at, v.get<double>());
        else
            return fail(fmt::format("the record of import #{} holds a value of the wrong kind for its {}", b.batch_id,
                                    columns[i]));
    }
    if (auto done = st->run(); !done) return fail(done.error());

    auto relink = conn.prepare(
        "UPDATE photos SET batch_id=?1 WHERE batch_id IS NULL AND id IN (SELECT restored_new_id FROM undo_items WHERE "
        "journal_id=(SELECT journal_id FROM undo_items WHERE id=?2) AND restored=1 AND restored_new_id IS NOT NULL "
        "AND substr(row_json, 1, 16)='{\"kind\":\"photo\",' AND instr(row_json, ?3) > 0)");
    if (!relink) return fail(relink.error());
    relink->bind(1, b.batch_id).bind(2, item_id).bind(3, fmt::format(",\"batch_id\":{},", b.batch_id));
    if (auto done = relink->run(); !done) return fail(done.error());
    return std::optional<int64_t>();
}

}  // namespace

fs::path thumb_path(const fs::path& thumbs, std::string_view hash) { return library::bucketed_path(thumbs, hash); }

// The length the photo's original_copy row records: the file's, or, when no file is there (it
// was gone before the action removed the row), the length the row recorded then.
namespace {

// The length the removed row's original_copy recorded, else the row's own.
uint64_t recorded_bytes(const journal::PhotoSnapshot& p) {
    for (const auto& a : p.artifacts)
        if (a.tier == "original_copy") return static_cast<uint64_t>(std::max<int64_t>(a.bytes, 0));
    return static_cast<uint64_t>(std::max<int64_t>(p.size, 0));
}

}  // namespace

namespace {

// The photo's row still there under its own id (its removal never went through, or it came back
// already): the photo itself, whatever its file.
std::optional<int64_t> same_photo(catalog::Connection& conn, const journal::PhotoSnapshot& p) {
    if (!p.photo_id) return std::nullopt;
    auto st = conn.prepare("SELECT 1 FROM photos WHERE id=?1 AND hash=?2");
    if (!st) return std::nullopt;
    st->bind(1, *p.photo_id).bind(2, p.hash);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return p.photo_id;
}

// The whole recorded photos row back, under the photo's own id while no row holds it: none
// when the snapshot holds no such row (then the fields alone come back) or it cannot go in.
Result<std::optional<int64_t>> insert_whole_row(catalog::Connection& conn, const journal::PhotoSnapshot& p,
                                                std::optional<int64_t> folder, std::optional<int64_t> batch) {
    if (!p.rows) return std::optional<int64_t>();
    const auto found = p.rows->value.find("photos");
    if (found == p.rows->value.end() || !found->is_object()) return std::optional<int64_t>();
    core::Json row = *found;
    // Ties to a folder or an import that are gone since are not made again.
    row["folder_id"] = folder ? core::Json(*folder) : core::Json(nullptr);
    row["batch_id"] = batch ? core::Json(*batch) : core::Json(nullptr);
    core::Json extra = core::Json::object();
    if (p.photo_id && !row_exists(conn, "SELECT 1 FROM photos WHERE id=?1", *p.photo_id)) extra["id"] = *p.photo_id;
    auto put = catalog::insert_recorded_row(conn, "photos", row, extra);
    if (!put) return fail(std::move(put.error()));
    if (!*put) return std::optional<int64_t>();
    return std::optional<int64_t>(conn.last_insert_rowid());
}

// The recorded rows of one table, when the snapshot holds them.
const core::Json* recorded(const journal::PhotoSnapshot& p, std::string_view table) {
    if (!p.rows) return nullptr;
    const auto found = p.rows->value.find(std::string(table));
    if (found == p.rows->value.end() || !found->is_array()) return nullptr;
    return &*found;
}

// The photo's derived copies besides its own file and thumbnail, each only when its file is back
// and proven to be that copy (a copy that did not come back is made again when it is needed),
// and the rest of its own rows; the recorded details of the two copies written above come back too.
Status put_back_own_rows(catalog::Connection& conn, const fs::path& root, const settings::Settings& settings,
                         int64_t photo_id, const journal::PhotoSnapshot& p, std::vector<std::string>* notes) {
    const auto roots = file_guard::Roots::of(root, settings);
    const core::Json* artifacts = recorded(p, "artifacts");
    for (const auto& a : p.artifacts) {
        if (a.tier == "original_copy" || a.tier == "thumb" || core::trim_white_space(a.rel_path).empty()) continue;
        // Only by the content the snapshot keeps: a snapshot of a row from before copies kept
        // their hash proves nothing of a file at its place, which then stays without a row.
        const file_guard::ArtifactRow row{photo_id, a.tier, a.rel_path, a.bytes, a.content_hash};
        if (auto proven = library::prove_recorded_artifact(roots, row, file_guard::Act::Move); !proven) {
            if (notes && proven.error().kind != file_guard::Refusal::Kind::Missing)
                notes->push_back(fmt::format("the {} copy at {} did not come back with its photo: {}; it is made "
                                             "again when it is needed",
                                             a.tier, core::trim_white_space(a.rel_path), proven.error().what));
            continue;
        }
        core::Json record{{"tier", a.tier}, {"rel_path", a.rel_path}, {"bytes", a.bytes}};
        if (a.content_hash) record["content_hash"] = *a.content_hash;
        if (artifacts)
            for (const auto& r : *artifacts)
                if (r.is_object() && r.value("tier", std::string()) == a.tier) record = r;
        record.erase("id");  // another copy may hold that number by now
        if (auto put = catalog::insert_recorded_row(conn, "artifacts", record, core::Json{{"photo_id", photo_id}}); !put)
            return fail(std::move(put.error()));
    }
    if (artifacts)
        for (const auto& r : *artifacts) {
            if (!r.is_object()) continue;
            const std::string tier = r.value("tier", std::string());
            if (tier != "original_copy" && tier != "thumb") continue;
            auto st = conn.prepare(
                "UPDATE artifacts SET created_at=COALESCE(?3, created_at), last_used_at=?4, gen_quality=?5, xmp_fp=?6, "
                "gen_long_edge=?7 WHERE photo_id=?1 AND tier=?2 AND rel_path=?8");
            if (!st) return fail(st.error());
            st->bind(1, photo_id).bind(2, tier);
            int at = 3;
            for (const char* column : {"created_at", "last_used_at", "gen_quality", "xmp_fp", "gen_long_edge", "rel_path"})
                catalog::bind_json_value(*st, at++, r.value(column, core::Json(nullptr)));
            if (auto ran = st->run(); !ran) return fail(ran.error());
        }
    if (!p.rows) return {};
    constexpr std::string_view done_above[] = {"artifacts"};
    return catalog::put_back_photo_rows(conn, photo_id, p.rows->value, done_above);
}

}  // namespace

namespace {

// The import a photo coming back names, gone since its removal (deleted once it held no photo):
// its row comes back from the undo item its deletion recorded, and that item, in whichever entry
// it is, counts as restored, so the photo is back with its import rather than with none. Not from
// an entry being undone (restoring, or partly put back): that undo brings the import back itself
// and points its photos at it. In the caller's transaction; false when no such item brings it
// back.
bool bring_back_removed_import(catalog::Connection& conn, int64_t batch_id) {
    std::vector<std::pair<int64_t, std::string>> candidates;
    {
        auto st = conn.prepare(
            "SELECT i.id, i.row_json FROM undo_items i JOIN undo_journal j ON j.id=i.journal_id WHERE i.restored=0 AND "
            "j.state IN ('open','restorable') AND "
            "json_extract(i.row_json, '$.kind')='batch_removed' ORDER BY i.id DESC");
        if (!st) return false;
        for (;;) {
            auto row = st->step();
            if (!row || !*row) break;
            candidates.emplace_back(st->column_int(0), st->column_text(1));
        }
    }
    for (const auto& [item_id, json] : candidates) {
        auto snapshot = journal::read_row_json(json);
        if (!snapshot) continue;
        const auto* b = std::get_if<journal::RowSnapshot::BatchRemoved>(&snapshot->value);
        if (!b || b->batch_id != batch_id) continue;
        auto sp = catalog::Savepoint::begin(conn);
        if (!sp) return false;
        if (!restore_batch(conn, item_id, *b)) return false;  // the savepoint takes it back
        auto mark = conn.prepare("UPDATE undo_items SET restored=1, restored_new_id=?2 WHERE id=?1");
        if (!mark || !mark->bind(1, item_id).bind(2, batch_id).run()) return false;
        return sp->release().has_value();
    }
    return false;
}

}  // namespace

Result<int64_t> restore_photo_row(catalog::Connection& conn, const fs::path& root, const settings::Settings& settings,
                                  const journal::PhotoSnapshot& p, std::vector<std::string>* notes) {
    std::optional<int64_t> reused = same_photo(conn, p);
    if (!reused) reused = reusable_row(conn, file_guard::Roots::of(root, settings), p);
    if (reused) {
        // The lengths come from the snapshot, never from whatever stands at the photo's place
        // now: a row that still names the photo's bytes keeps saying what those bytes are, and
        // a stranger put there is then seen for what it is by every proof that follows.
        if (p.raw_linked == 0) write_artifact(conn, *reused, "original_copy", p.rel_path, recorded_bytes(p));
        const int64_t has_thumb = thumb_came_back(conn, root, settings, *reused, p) ? 1 : p.has_thumb;
        auto st = conn.prepare("UPDATE photos SET size=CASE WHEN ?2 >= 0 THEN ?2 ELSE size END, has_thumb=?3 WHERE id=?1");
        if (!st) return fail(st.error());
        st->bind(1, *reused).bind(2, p.size).bind(3, has_thumb);
        if (auto done = st->run(); !done) return fail(done.error());
        if (auto own = put_back_own_rows(conn, root, settings, *reused, p, notes); !own) return fail(std::move(own.error()));
        return *reused;
    }
    std::optional<int64_t> batch = p.batch_id;
    auto folder = catalog::put_back_photo_folder(conn, p.folder_id, p.rows ? &p.rows->value : nullptr);
    if (!folder) return fail(std::move(folder.error()));
    if (batch && !row_exists(conn, "SELECT 1 FROM batches WHERE id=?1", *batch) &&
        !bring_back_removed_import(conn, *batch))
        batch.reset();
    auto whole = insert_whole_row(conn, p, *folder, batch);
    if (!whole) return fail(std::move(whole.error()));
    int64_t id = 0;
    if (*whole) {
        id = **whole;
    } else {
        auto st = conn.prepare(
            "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, source_path, is_video, "
            "has_thumb, batch_id, phash, folder_id, raw_linked, original_abs_path, gps_lat, gps_lon, width, height, "
            "meme_score, meme_reasons, content_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
            "?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22)");
        if (!st) return fail(st.error());
        st->bind(1, p.hash).bind(2, p.size).bind(3, p.taken_at).bind(4, static_cast<int64_t>(p.year));
        st->bind(5, static_cast<int64_t>(p.month)).bind(6, p.rel_path).bind(7, p.original_name).bind(8, p.source_path);
        st->bind(9, p.is_video).bind(10, p.has_thumb).bind(11, batch).bind(12, p.phash).bind(13, *folder);
        st->bind(14, p.raw_linked).bind(15, p.original_abs_path).bind(16, p.gps_lat).bind(17, p.gps_lon);
        st->bind(18, p.width).bind(19, p.height).bind(20, p.meme_score).bind(21, p.meme_reasons).bind(22, p.content_hash);
        if (auto done = st->run(); !done) return fail(done.error());
        id = conn.last_insert_rowid();
    }
    // The row comes back as it was, with the length it recorded: a file another program put
    // at its place meanwhile (of another length) is not what the row records.
    if (p.raw_linked == 0) write_artifact(conn, id, "original_copy", p.rel_path, recorded_bytes(p));
    (void)thumb_came_back(conn, root, settings, id, p);
    if (auto own = put_back_own_rows(conn, root, settings, id, p, notes); !own) return fail(std::move(own.error()));
    return id;
}


// A photo's side file: its row again, beside the photo its own undo item brought back (the
// file itself came back with this item).
Result<std::optional<int64_t>> restore_companion(catalog::Connection& conn, const journal::RowSnapshot::Companion& c) {
    std::optional<int64_t> photo;
    if (auto st = conn.prepare("SELECT restored_new_id FROM undo_items WHERE id=?1 AND restored=1")) {
        st->bind(1, c.photo_item_id);
        if (auto row = st->step(); row && *row && !st->is_null(0)) photo = st->column_int(0);
    }
    if (!photo) return fail("its photo has not come back, so this side file has no photo to stand beside");
    auto st = conn.prepare(
        "INSERT OR REPLACE INTO photo_companions(photo_id, kind, source_key, source_name, path, staged, bytes, hash) "
        "VALUES (?1, ?2, ?3, ?4, ?5, 0, ?6, ?7)");
    if (!st) return fail(st.error());
    st->bind(1, *photo).bind(2, c.kind).bind(3, c.source_key).bind(4, c.source_name).bind(5, c.path);
    st->bind(6, c.bytes).bind(7, c.hash);
    if (auto done = st->run(); !done) return fail(done.error());
    return std::optional<int64_t>(conn.last_insert_rowid());
}

namespace {

// The photo of an item whose action moved its file away (adopted, archived, moved out), with the
// way its file comes back home; none for any other kind.
std::optional<std::pair<const journal::PhotoSnapshot*, MoveBack>> moved_away(const journal::RowSnapshot& s,
                                                                               const fs::path& root) {
    using R = journal::RowSnapshot;
    if (auto* p = std::get_if<R::PairAdoption>(&s.value)) return std::pair{&p->photo, pair_move(root, *p)};
    if (auto* a = std::get_if<R::PairArchived>(&s.value)) return std::pair{&a->photo, archived_move(root, *a)};
    if (auto* v = std::get_if<R::VideoMovedOut>(&s.value)) return std::pair{&v->photo, video_move(root, *v)};
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> home_of_moved_photo(const journal::RowSnapshot& snapshot, const fs::path& library_root) {
    auto moved = moved_away(snapshot, library_root);
    if (!moved) return std::nullopt;
    return moved->second.home;
}

std::vector<fs::path> derived_copies_of_moved_photo(const journal::RowSnapshot& snapshot,
                                                    const fs::path& library_root) {
    std::vector<fs::path> out;
    auto moved = moved_away(snapshot, library_root);
    if (!moved) return out;
    for (const auto& a : moved->first->artifacts) {
        const auto rel = core::trim_white_space(a.rel_path);
        if (a.tier == "original_copy" || rel.empty()) continue;
        out.push_back(library_root / std::string(rel));
    }
    return out;
}

std::map<std::string, RestoreItem::CopyOfPhotoBack> copies_of_photos_back(catalog::Connection& conn, int64_t journal,
                                                                          const fs::path& library_root) {
    std::map<std::string, RestoreItem::CopyOfPhotoBack> out;
    auto st = conn.prepare(
        "SELECT row_json, restored_new_id FROM undo_items WHERE journal_id=?1 AND restored=1 AND restored_new_id IS NOT "
        "NULL AND json_extract(row_json, '$.kind') IN ('pair_adoption', 'pair_archived', 'video_moved_out')");
    if (!st) return out;
    st->bind(1, journal);
    for (;;) {
        auto row = st->step();
        if (!row || !*row) break;
        auto snapshot = journal::read_row_json(st->column_text(0));
        if (!snapshot) continue;
        auto moved = moved_away(*snapshot, library_root);
        if (!moved) continue;
        const journal::PhotoSnapshot& p = *moved->first;
        const core::Json* rows = recorded(p, "artifacts");
        for (const auto& a : p.artifacts) {
            const std::string rel(core::trim_white_space(a.rel_path));
            if (a.tier == "original_copy" || rel.empty()) continue;
            RestoreItem::CopyOfPhotoBack copy{st->column_int(1), p.hash, a, std::nullopt};
            if (rows)
                for (const auto& r : *rows)
                    if (r.is_object() && r.value("tier", std::string()) == a.tier) copy.recorded_row = r;
            out[norm_path_key(library_root / rel)] = std::move(copy);
        }
    }
    return out;
}

std::optional<std::string> copy_not_wanted_back(catalog::Connection& conn, const RestoreItem::CopyOfPhotoBack& copy,
                                                const fs::path& library_root, const fs::path& place) {
    const std::string shown = core::path_text(place);
    bool standing = false;
    if (auto st = conn.prepare("SELECT 1 FROM photos WHERE id=?1 AND hash=?2")) {
        st->bind(1, copy.photo_id).bind(2, copy.photo_hash);
        auto row = st->step();
        standing = row && *row;
    }
    if (!standing)
        return fmt::format("{} stays in the Trash: the photo it was made from is no longer in the library", shown);
    auto st = conn.prepare("SELECT rel_path FROM artifacts WHERE photo_id=?1 AND tier=?2");
    if (!st) return fmt::format("{} stays in the Trash: its photo's copies could not be read ({})", shown, st.error());
    st->bind(1, copy.photo_id).bind(2, copy.artifact.tier);
    auto row = st->step();
    if (!row) return fmt::format("{} stays in the Trash: its photo's copies could not be read ({})", shown, row.error());
    if (!*row) return std::nullopt;
    const fs::path named(std::string(core::trim_white_space(st->column_opt_text(0).value_or(""))));
    if (norm_path_key(named.is_absolute() ? named : library_root / named) == norm_path_key(place)) return std::nullopt;
    return fmt::format("{} stays in the Trash: the photo it was made from has a {} copy of its own again", shown,
                       copy.artifact.tier);
}

namespace {

// A derived copy of a photo that came back before it, now at its place again: the row that names
// it, as its photo's snapshot records it, only when it proves to be that copy by the content
// recorded; refused otherwise (its file then goes back to the Trash, send_refused_file_back).
Result<std::optional<int64_t>> restore_copy_of_photo_back(catalog::Connection& conn, const fs::path& root,
                                                          const settings::Settings& settings, const RestoreItem& item) {
    const auto& copy = *item.copy_of;
    const fs::path place = item.file_path.value_or(root / copy.artifact.rel_path);
    if (auto why = copy_not_wanted_back(conn, copy, root, place)) return fail(std::move(*why));
    const std::string shown = core::path_text(place);
    const std::string rel(core::trim_white_space(copy.artifact.rel_path));
    if (auto st = conn.prepare("SELECT 1 FROM artifacts WHERE photo_id=?1 AND tier=?2")) {
        st->bind(1, copy.photo_id).bind(2, copy.artifact.tier);
        if (auto row = st->step(); row && *row) return std::optional<int64_t>();  // named by its row already
    }
    if (!copy.artifact.content_hash || copy.artifact.content_hash->empty())
        return fail(fmt::format("{} did not come back with its photo: nothing records what it held", shown));
    const file_guard::ArtifactRow recorded_row{copy.photo_id, copy.artifact.tier, rel, copy.artifact.bytes,
                                               copy.artifact.content_hash};
    if (auto proven = library::prove_recorded_artifact(file_guard::Roots::of(root, settings), recorded_row,
                                                       file_guard::Act::Move);
        !proven)
        return fail(fmt::format("{} did not come back with its photo: {}", shown, proven.error().what));
    core::Json record{{"tier", copy.artifact.tier}, {"rel_path", rel}, {"bytes", copy.artifact.bytes},
                      {"content_hash", *copy.artifact.content_hash}};
    if (copy.recorded_row) record = *copy.recorded_row;
    record.erase("id");  // another copy may hold that number by now
    auto put = catalog::insert_recorded_row(conn, "artifacts", record, core::Json{{"photo_id", copy.photo_id}});
    if (!put) return fail(std::move(put.error()));
    if (!*put) return fail(fmt::format("{} did not come back with its photo: its row could not be written", shown));
    if (copy.artifact.tier == "thumb")
        if (auto st = conn.prepare("UPDATE photos SET has_thumb=1 WHERE id=?1")) {
            st->bind(1, copy.photo_id);
            if (auto ran = st->run(); !ran) return fail(ran.error());
        }
    return std::optional<int64_t>();
}

}  // namespace

bool moved_photo_is_home(const journal::RowSnapshot& snapshot, const fs::path& library_root) {
    auto moved = moved_away(snapshot, library_root);
    if (!moved || !exists_at(moved->second.home)) return false;
    return prove_moved(library_root, moved->second.home, moved->second.proof, file_guard::Act::Examine).has_value();
}

bool moved_file_is_back(catalog::Connection& conn, const fs::path& library_root, const settings::Settings& settings,
                        const journal::RowSnapshot& snapshot) {
    using R = journal::RowSnapshot;
    if (const auto* r = std::get_if<R::FileRelocated>(&snapshot.value)) {
        auto row = file_guard::read_photo(conn, r->photo_id);
        if (!row || core::trim_white_space(row->rel_path) != core::trim_white_space(r->to_rel)) return false;
        return relocated_home(conn, relocated_roots(library_root, settings), *row, *r, relocated_move(library_root, *r)) ==
               RelocatedHome::Back;
    }
    // A straightened file or a held file back at its place, the place the action put it empty
    // (a copy back from another drive cut short, both standing, is the resumed undo's to finish).
    std::optional<std::pair<fs::path, Proof>> back;
    fs::path away;
    if (const auto* a = std::get_if<R::ArchiveFileRelocated>(&snapshot.value)) {
        back.emplace(fs::path(a->from_abs), straighten_proof(conn, *a));
        away = a->to_abs;
    } else if (const auto* h = std::get_if<R::HeldRefused>(&snapshot.value); h && !h->archive_path.empty()) {
        back.emplace(library_root / h->review.held_rel_path,
                     Proof{core::ascii_lower(h->review.hash), static_cast<uint64_t>(std::max<int64_t>(h->review.size, 0)), {}});
        away = h->archive_path;
    }
    if (!back || !exists_at(back->first) || exists_at(away)) return false;
    const fs::path root = std::holds_alternative<R::HeldRefused>(snapshot.value) ? library_root : fs::path();
    return prove_moved(root, back->first, back->second, file_guard::Act::Examine).has_value();
}

void observe_moved_home(std::function<void()> observer) { moved_home_observer() = std::move(observer); }

Status bring_moved_photo_home(const RestoreItem& item, catalog::Connection& conn, const fs::path& library_root,
                              const settings::Settings& settings) {
    auto moved = moved_away(item.snapshot, library_root);
    if (!moved) return {};
    if (auto* a = std::get_if<journal::RowSnapshot::PairArchived>(&item.snapshot.value))
        if (auto there = still_archived(conn, *a); !there) return there;
    return move_home(named_by(moved->second, item.item_id, settings));
}

bool put_back_refused_photo(catalog::Connection& conn, const RestoreItem& item, const fs::path& library_root,
                            const settings::Settings& settings, std::vector<std::string>& notes) {
    const journal::PhotoSnapshot* photo = std::get_if<journal::PhotoSnapshot>(&item.snapshot.value);
    auto moved = moved_away(item.snapshot, library_root);
    if (moved) photo = moved->first;
    if (!photo) return false;
    const auto roots = file_guard::Roots::of(library_root, settings);
    for (const auto& a : photo->artifacts) {
        const std::string rel(core::trim_white_space(a.rel_path));
        if (a.tier == "original_copy" || rel.empty() || !a.content_hash || a.content_hash->empty()) continue;
        // A copy of the same bytes another photo's row names (a thumbnail is named by its content)
        // is that photo's, and stays.
        auto named = conn.prepare("SELECT COUNT(*) FROM artifacts WHERE rel_path=?1");
        if (!named) continue;
        named->bind(1, rel);
        if (auto row = named->step(); !row || !*row || named->column_int(0) != 0) continue;
        const file_guard::ArtifactRow recorded{0, a.tier, rel, a.bytes, a.content_hash};
        auto proven = file_guard::prove_artifact(roots, recorded, file_guard::Act::Recycle);
        if (!proven) continue;  // not there, or not the copy recorded: nothing of ours to take back
        if (auto sent = file_acts::send_proven_to_trash(*proven); !sent)
            notes.push_back(fmt::format("the {} copy at {} came back for a photo whose rows could not, and could not go "
                                        "back to the Trash: {}",
                                        a.tier, rel, sent.error()));
    }
    if (!moved) return false;
    MoveBack m = moved->second;
    named_by(m, item.item_id);
    if (exists_at(m.away)) return false;
    // Brought home by this item, yet not at home nor away: its folder was moved away with it since
    // (another program moving the library's folders about), and it stands home again once that
    // folder is back, with nothing naming it unless the record stays.
    if (!exists_at(m.home)) return item.ready;
    if (!prove_moved(m.root, m.home, m.proof, file_guard::Act::Move)) return false;
    send_away_again(m);
    if (!exists_at(m.home)) return false;
    notes.push_back(fmt::format("{} came home for rows that could not come back, and could not go back to {}",
                                core::path_text(m.home), core::path_text(m.away)));
    return true;
}

namespace {

// Whether some row names the file at `path` (stored relative to the library or whole): a file a
// row names is that row's, whatever came home for an item.
bool named_by_a_row(catalog::Connection& conn, const fs::path& library_root, const fs::path& path) {
    auto st = conn.prepare(
        "SELECT EXISTS(SELECT 1 FROM photos WHERE rel_path IN (?1, ?2) OR original_abs_path IN (?1, ?2)) OR "
        "EXISTS(SELECT 1 FROM artifacts WHERE rel_path IN (?1, ?2)) OR "
        "EXISTS(SELECT 1 FROM duplicates WHERE archive_path IN (?1, ?2)) OR "
        "EXISTS(SELECT 1 FROM review_queue WHERE held_rel_path IN (?1, ?2)) OR "
        "EXISTS(SELECT 1 FROM photo_companions WHERE path IN (?1, ?2)) OR "
        "EXISTS(SELECT 1 FROM photo_sidecars WHERE rel_path IN (?1, ?2))");
    if (!st) return true;  // unreadable: taken as named
    st->bind(1, core::path_text(path)).bind(2, library::rel_path_under(library_root, path));
    auto row = st->step();
    return !row || !*row || st->column_int(0) != 0;
}

// The kinds whose own file comes out of the Trash for rows of its own.
bool own_file_comes_with_rows(const journal::RowSnapshot& s) {
    if (const auto* p = std::get_if<journal::PhotoSnapshot>(&s.value)) return p->raw_linked == 0;
    return std::holds_alternative<journal::DuplicateSnapshot>(s.value) ||
           std::holds_alternative<journal::ReviewSnapshot>(s.value) ||
           std::holds_alternative<journal::RowSnapshot::Companion>(s.value);
}

}  // namespace

namespace {

std::function<void()>& refused_file_sent_observer() {
    static std::function<void()> observer;
    return observer;
}

}  // namespace

void observe_refused_file_sent(std::function<void()> observer) { refused_file_sent_observer() = std::move(observer); }

bool send_refused_file_back(catalog::Connection& conn, const RestoreItem& item, const fs::path& library_root,
                            std::vector<std::string>& notes) {
    if (!item.ready || !item.file_path || item.recorded_hash.empty() ||
        !(own_file_comes_with_rows(item.snapshot) || item.copy_of))
        return false;
    const fs::path& path = *item.file_path;
    if (!exists_at(path) || named_by_a_row(conn, library_root, path)) return false;
    auto proven = file_guard::prove_file_named(file_guard::Roots::library_only(path.parent_path()), path.filename(),
                                               item.recorded_size, item.recorded_hash, file_guard::Act::Recycle);
    if (!proven) return false;  // not the file the item records: not the undo's to send anywhere
    // Sent straight to the Trash from here on, wherever it was taken from, and now: a kill before
    // its Trash place is recorded leaves it found by its place near this time, however long
    // after the removal.
    const std::time_t now = std::time(nullptr);
    if (auto st = conn.prepare("UPDATE undo_items SET recycle_mode='direct', sent_back_at=?2 WHERE id=?1")) {
        st->bind(1, item.item_id).bind(2, static_cast<int64_t>(now < 0 ? 0 : now));
        if (auto marked = st->run(); !marked) {
            notes.push_back(fmt::format("{} came home for rows that could not come back, and stays there for the next "
                                        "try: its undo item could not be updated ({})",
                                        core::path_text(path), marked.error()));
            return true;
        }
    }
    std::vector<platform::TrashSlot> placed;
    if (auto sent = trash_acts::send_proven({&*proven}, &placed); !sent) {
        notes.push_back(fmt::format("{} came home for rows that could not come back, and could not go back to the "
                                    "Trash ({}); its rows are tried again at the next launch",
                                    core::path_text(path), sent.error()));
        return true;
    }
    if (refused_file_sent_observer()) refused_file_sent_observer()();
    if (placed.empty()) return false;
    if (auto st = conn.prepare(
            "UPDATE undo_items SET trash_dir=?2, trash_name=?3, file_hash=?4, file_bytes=?5 WHERE id=?1")) {
        st->bind(1, item.item_id).bind(2, placed.front().trash.string()).bind(3, placed.front().id);
        st->bind(4, item.recorded_hash).bind(5, static_cast<int64_t>(item.recorded_size));
        (void)st->run();
    }
    return false;
}

Result<std::optional<int64_t>> restore_item_rows(const RestoreItem& item, catalog::Connection& conn,
                                                 const fs::path& root, const settings::Settings& settings,
                                                 lookalike_index::LockedIndex* lookalikes,
                                                 std::vector<std::string>* notes,
                                                 std::vector<SideFilesToFollow>* follow_later) {
    using R = journal::RowSnapshot;
    const auto& v = item.snapshot.value;
    if (auto* p = std::get_if<journal::PhotoSnapshot>(&v))
        return restore_moved_photo(conn, root, settings, lookalikes, *p, notes);
    if (auto* d = std::get_if<journal::DuplicateSnapshot>(&v)) return restore_duplicate(conn, item, *d);
    if (auto* r = std::get_if<journal::ReviewSnapshot>(&v)) return restore_review(conn, *r);
    if (auto* g = std::get_if<R::GroupResolved>(&v)) return restore_group(conn, *g);
    if (std::holds_alternative<R::PlainFile>(v)) {
        if (item.copy_of) return restore_copy_of_photo_back(conn, root, settings, item);
        return std::optional<int64_t>();
    }
    if (auto* m = std::get_if<R::MetaMerge>(&v)) return restore_merge(conn, *m);
    if (auto* p = std::get_if<R::PairAdoption>(&v)) return restore_pair(conn, root, settings, lookalikes, *p, item.item_id, notes);
    if (auto* f = std::get_if<R::FileRelocated>(&v)) return restore_relocated(conn, root, settings, *f, item.item_id, notes, follow_later);
    if (auto* a = std::get_if<R::ArchiveFileRelocated>(&v)) return restore_straightened(conn, root, settings, *a, item.item_id);
    if (auto* vid = std::get_if<R::VideoMovedOut>(&v)) return restore_video(conn, root, settings, lookalikes, *vid, item.item_id, notes);
    if (auto* h = std::get_if<R::HeldRefused>(&v)) return restore_held_refused(conn, root, settings, *h, item.item_id);
    if (auto* b = std::get_if<R::BatchRemoved>(&v)) return restore_batch(conn, item.item_id, *b);
    if (auto* c = std::get_if<R::Companion>(&v)) return restore_companion(conn, *c);
    if (auto* k = std::get_if<R::HeldKept>(&v)) return restore_held_kept(conn, root, settings, lookalikes, *k, item.item_id);
    if (auto* a = std::get_if<R::PairArchived>(&v))
        return restore_pair_archived(conn, root, settings, lookalikes, *a, item.item_id);
    return fail("this kind of undo record cannot be put back");
}

bool brings_back_a_photo(const journal::RowSnapshot& snapshot) {
    using R = journal::RowSnapshot;
    const auto& v = snapshot.value;
    return std::holds_alternative<journal::PhotoSnapshot>(v) || std::holds_alternative<R::PairAdoption>(v) ||
           std::holds_alternative<R::VideoMovedOut>(v) || std::holds_alternative<R::PairArchived>(v);
}

void retire_own_thumbnails_of_kept(catalog::Connection& conn, const fs::path& root, const settings::Settings& settings,
                                   const std::vector<const journal::RowSnapshot*>& items) {
    const auto thumbs = settings::thumbs_dir(settings);
    if (!thumbs) return;
    const file_guard::Roots roots = file_guard::Roots::of(root, settings);
    for (const journal::RowSnapshot* item : items) {
        const auto* k = item ? std::get_if<journal::RowSnapshot::HeldKept>(&item->value) : nullptr;
        if (!k) continue;
        const std::string held_hash = core::ascii_lower(k->review.hash);
        auto photo = file_guard::read_photo(conn, k->photo_id);
        if (!photo || photo->rel_path != k->filed_rel || core::ascii_lower(photo->current_hash()) != held_hash) continue;
        auto thumb = file_guard::read_artifact(conn, k->photo_id, "thumb");
        if (!thumb) continue;
        const std::string at = library::rel_path_under(root, root / fs::path(std::string(core::trim_white_space(thumb->rel_path))));
        if (at == library::rel_path_under(root, library::bucketed_path(*thumbs, held_hash))) continue;
        // Refused or failed, the copy stays with its row, as it was before the undo.
        (void)library::retire_derived_copy(conn, roots, k->photo_id, "thumb");
    }
}

void make_missing_thumbnails(catalog::Connection& conn, const fs::path& root, const settings::Settings& settings,
                             const std::vector<int64_t>& photos) {
    if (!settings::thumbs_dir(settings)) return;  // no library named: no thumbnail is tried
    for (const int64_t id : photos) {
        thumbs::ThumbRegenItem item;
        {
            auto st = conn.prepare(
                "SELECT hash, rel_path, COALESCE(original_abs_path,''), raw_linked, original_name, is_video,\n"
                "       (SELECT a.rel_path FROM artifacts a WHERE a.photo_id = photos.id AND a.tier = 'thumb'),\n"
                "       EXISTS (SELECT 1 FROM artifacts a WHERE a.photo_id = photos.id AND a.tier = 'thumb' AND\n"
                "               a.content_hash IS NOT NULL)\n"
                "FROM photos WHERE id=?1");
            if (!st) continue;
            st->bind(1, id);
            auto row = st->step();
            // A photo that has one the page may show (it came back with it) keeps it.
            if (!row || !*row || st->column_int(5) != 0 || st->column_int(7) != 0) continue;
            item.photo_id = id;
            item.key = st->column_text(0);
            item.raw_linked = st->column_int(3) != 0;
            item.source = item.raw_linked ? fs::path(st->column_text(2)) : root / st->column_text(1);
            item.original_name = st->column_text(4);
            item.recorded_rel = st->column_opt_text(6).value_or("");
        }
        if (item.key.empty()) continue;
        item.thumb_folder = library::picture_filing_root(root, settings, item.original_name).thumbs;
        item.roots = file_guard::Roots::of(root, settings);
        (void)thumbs::rebuild_thumbnail(&conn, thumbs::RegenMode::Missing, root, item);
    }
}

}  // namespace undo
