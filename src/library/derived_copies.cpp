/*
 * Ends derived copies: deletes their artifact rows, and takes the file away only when it is proven
 * to be the copy recorded. Sending a copy to the Trash and retiring one follow the same order: a
 * move intent is recorded, the file is acted on, then the rows go in one transaction, so a kill at
 * any point leaves a record for the launch to settle from. Retiring first sets the file aside
 * under a name of its own, so it can go back if the row cannot be deleted. The remaining queries
 * tell whether a photo, a held file or an archived duplicate still needs a copy, and drop rows
 * whose file has already gone.
 */
#include "library/derived_copies.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/text.h"
#include "core/utf8.h"
#include "library/file_acts.h"
#include "library/folders.h"
#include "library/kept_copy.h"
#include "library/move_intent.h"
#include "library/own_file.h"

namespace library {

namespace fs = std::filesystem;

namespace {

// A static inside a function is built on first use, so an observer may be set during start-up
// whatever order the files initialise in. It starts empty, and an empty one is skipped.
std::function<void(RetireStep)>& retire_observer() {
    static std::function<void(RetireStep)> f;
    return f;
}
// Called right after a step has taken effect on the disk or in the catalog, and before the next
// begins, so an observer sees exactly the state a kill at that moment would leave.
void reached(RetireStep step) {
    if (const auto& f = retire_observer()) f(step);
}

Status delete_row(catalog::Connection& conn, int64_t photo_id, std::string_view tier) {
    auto st = conn.prepare("DELETE FROM artifacts WHERE photo_id=?1 AND tier=?2");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, photo_id).bind(2, tier);
    return st->run();
}

// The caller binds through the callback, since each query has its own parameters. A failed read
// comes back as an error and never as 0, because callers take 0 to mean that nobody uses the copy.
Result<int64_t> count(catalog::Connection& conn, const char* sql, const std::function<void(catalog::Statement&)>& bind) {
    auto st = conn.prepare(sql);
    if (!st) return fail(std::move(st.error()));
    bind(*st);
    auto row = st->step();
    if (!row) return fail(std::move(row.error()));
    return *row ? st->column_int(0) : 0;
}

std::string cannot(int64_t photo_id, std::string_view tier, const std::string& why) {
    return fmt::format("Orrerium could not retire the {} copy of photo {}: {}", tier, photo_id, why);
}

std::function<void()>& trashed_observer() {
    static std::function<void()> f;
    return f;
}

// Every row of `tier` that names the copy at `rel_path` goes (photos of one content share it).
Status delete_rows_naming(catalog::Connection& conn, std::string_view tier, std::string_view rel_path) {
    auto st = conn.prepare("DELETE FROM artifacts WHERE tier=?1 AND rel_path=?2");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, tier).bind(2, rel_path);
    return st->run();
}

// A trashed copy's send cut short: its rows go once nothing stands at its place; a copy still
// there as recorded was never sent and keeps them; another file there keeps them too, said.
Status settle_trashed_copy(catalog::Connection& conn, const file_guard::Roots& roots, const move_intent::Intent& i) {
    // The intent's payload carries the tier and photo; a record without a tier is read as the
    // "full" tier.
    const std::string tier = i.payload.value("tier", std::string("full"));
    auto named = count(conn, "SELECT COUNT(*) FROM artifacts WHERE tier=?1 AND rel_path=?2",
                       [&](catalog::Statement& st) { st.bind(1, tier).bind(2, i.from_path); });
    if (!named) return fail(std::move(named.error()));
    // No row names the copy any more, so there is nothing to settle and the file system is not
    // looked at.
    if (*named == 0) return {};
    // The row is rebuilt from the intent, not read from the catalog, so the file is judged by the
    // length and hash taken just before the send. An empty hash becomes no hash at all, not a hash
    // that equals "".
    const file_guard::ArtifactRow row{i.payload.value("photo_id", int64_t{0}), tier, i.from_path,
                                      static_cast<int64_t>(i.size),
                                      i.content_hash.empty() ? std::nullopt : std::optional(i.content_hash)};
    auto standing = file_guard::prove_artifact(roots, row, file_guard::Act::Recycle);
    if (standing) return {};
    if (standing.error().kind != file_guard::Refusal::Kind::Missing)
        return fail(fmt::format("the {} copy sent to the Trash has another file at its place, so its rows were kept: {}",
                                tier, standing.error().sentence));
    // Reached only when nothing stands at the path. If photos 3 and 8 shared the copy, both rows
    // of this tier go, since neither has a file any longer.
    auto tx = catalog::Transaction::begin(conn);
    if (!tx) return fail(std::move(tx.error()));
    if (auto gone = delete_rows_naming(conn, tier, i.from_path); !gone) return gone;
    return tx->commit();
}

}  // namespace

Result<bool> derived_copy_accounted_for(catalog::Connection& conn, const fs::path& library_root,
                                        const std::string& rel_path, const std::string& hash, int64_t leaving) {
    // The span points at this local array, which lives until the call returns.
    const int64_t one[] = {leaving};
    return derived_copy_accounted_for(conn, library_root, rel_path, hash, std::span<const int64_t>(one));
}

Result<bool> derived_copy_accounted_for(catalog::Connection& conn, const fs::path& library_root,
                                        const std::string& rel_path, const std::string& hash,
                                        std::span<const int64_t> leaving) {
    return derived_copy_accounted_for(conn, library_root, rel_path, hash, LeavingHolders{leaving, {}, {}});
}

namespace {

// Ids as one JSON array the statements read with json_each: bound, never spliced into the text.
std::string id_array(std::span<const int64_t> ids) {
    // The size test places the commas: only the opening bracket means no id has been written yet.
    // Ids 4 and 9 give "[4,9]"; no ids give "[]", and NOT IN over that empty set leaves nobody out
    // of the count.
    std::string out = "[";
    for (const int64_t id : ids) out += (out.size() > 1 ? "," : "") + std::to_string(id);
    return out + "]";
}

}  // namespace

// Answers in two steps. A row of a photo that is not leaving settles it at once; otherwise the
// copy counts only if it stands at the name its content hash gives it and something that stays
// still holds that content. An error is passed on, so a caller cannot mistake a failed read for a
// copy nobody needs.
Result<bool> derived_copy_accounted_for(catalog::Connection& conn, const fs::path& library_root,
                                        const std::string& rel_path, const std::string& hash,
                                        const LeavingHolders& leaving) {
    const std::string_view trimmed = core::trim_white_space(rel_path);
    // A blank path names no file, and true is the answer that keeps a caller from removing
    // anything on its account.
    if (trimmed.empty()) return true;
    const std::string ids = id_array(leaving.photos);
    auto named = count(conn,
                       "SELECT COUNT(*) FROM artifacts WHERE rel_path=?1 AND photo_id NOT IN (SELECT value FROM "
                       "json_each(?2))",
                       [&](catalog::Statement& st) { st.bind(1, rel_path).bind(2, ids); });
    if (!named) return fail(std::move(named.error()));
    if (*named > 0) return true;
    // Too short a hash to derive a bucketed name from, so only a row could have accounted for the
    // copy.
    if (hash.size() < 2) return false;
    // Joining an absolute path replaces the root, so rows holding either form work. The cache
    // folder is taken two levels up, past the file name and its bucket, and the expected name is
    // rebuilt from there. The comparison ignores ASCII case, so a path differing only in letter
    // case still counts as the content's own.
    const fs::path place = (library_root / std::string(trimmed)).lexically_normal();
    const fs::path cache = place.parent_path().parent_path();
    if (core::ascii_lower(place.string()) != core::ascii_lower(bucketed_path(cache, hash).string())) return false;
    auto users = content_holders(conn, hash, leaving);
    if (!users) return fail(std::move(users.error()));
    return *users > 0;
}

Result<int64_t> content_holders(catalog::Connection& conn, std::string_view hash, std::span<const int64_t> leaving) {
    return content_holders(conn, hash, LeavingHolders{leaving, {}, {}});
}

Result<int64_t> content_holders(catalog::Connection& conn, std::string_view hash, const LeavingHolders& leaving) {
    const std::string_view held = core::trim_white_space(hash);
    if (held.empty()) return 0;
    // Each table has its own id sequence, so each gets its own list: photo 7 leaving must not hide
    // row 7 of review_queue. The three counts are added, and a content held by one photo and one
    // archived duplicate gives 2.
    const std::string photos = id_array(leaving.photos), reviews = id_array(leaving.held),
                      archived = id_array(leaving.archived);
    return count(conn,
                 "SELECT (SELECT COUNT(*) FROM photos WHERE hash=?1 AND id NOT IN (SELECT value FROM "
                 "json_each(?2))) + (SELECT COUNT(*) FROM review_queue WHERE hash=?1 AND id NOT IN (SELECT value FROM "
                 "json_each(?3))) + (SELECT COUNT(*) FROM duplicates WHERE hash=?1 AND id NOT IN (SELECT value FROM "
                 "json_each(?4)))",
                 [&](catalog::Statement& st) {
                     st.bind(1, std::string(held)).bind(2, photos).bind(3, reviews).bind(4, archived);
                 });
}

// Drops the rows of photos whose copy went to the Trash as part of another send. The proof is the
// intent_files row marked sent, and it must name the same path. The length must match too, and so
// must the hash where the artifact row has one. If any of these differs the rows stay and the call
// still succeeds.
Status forget_copy_gone_with_another(catalog::Connection& conn, const fs::path& library_root,
                                    std::span<const int64_t> photos, const std::string& rel_path, int64_t sent_file,
                                    std::string_view hash) {
    const std::string_view trimmed = core::trim_white_space(rel_path);
    if (trimmed.empty() || photos.empty() || sent_file <= 0) return {};
    auto sent = conn.prepare("SELECT path, bytes FROM intent_files WHERE id=?1 AND sent=1");
    if (!sent) return fail(std::move(sent.error()));
    sent->bind(1, sent_file);
    auto row = sent->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return {};  // not recorded as gone: the rows stay
    const fs::path place = (library_root / std::string(trimmed)).lexically_normal();
    if (fs::path(sent->column_text(0)).lexically_normal() != place) return {};
    const int64_t bytes = sent->column_int(1);
    const std::string ids = id_array(photos);
    auto st = conn.prepare(
        "DELETE FROM artifacts WHERE rel_path=?1 AND tier<>'original_copy' AND bytes=?3 AND (COALESCE(content_hash, "
        "'')='' OR content_hash=?4) AND photo_id IN (SELECT value FROM json_each(?2))");
    if (!st) return fail(std::move(st.error()));
    // The row is matched by rel_path exactly as stored; the trimmed form serves only to work out
    // the place on disk.
    st->bind(1, rel_path).bind(2, ids).bind(3, bytes).bind(4, std::string(hash));
    return st->run();
}

// Acts only when the place is seen to be empty; any other standing leaves the rows alone. The
// length must match as well, so a row rewritten for a copy of another size survives.
Status forget_copy_left_in_trash(catalog::Connection& conn, const fs::path& library_root, int64_t photo_id,
                                 const fs::path& file, int64_t bytes) {
    const fs::path place = file.lexically_normal();
    if (photo_id <= 0 || place.empty() || kept_copy::look_at(place) != kept_copy::Standing::Gone) return {};
    auto copies = conn.prepare(
        "DELETE FROM artifacts WHERE photo_id=?1 AND tier<>'original_copy' AND rel_path IN (?2, ?3) AND bytes=?4");
    if (!copies) return fail(std::move(copies.error()));
    // An artifact row may hold the path relative to the library or whole, so both forms are tried.
    // Side files are looked up by the whole path only.
    copies->bind(1, photo_id).bind(2, rel_path_under(library_root, place)).bind(3, place.string()).bind(4, bytes);
    if (auto done = copies->run(); !done) return done;
    auto side = conn.prepare("DELETE FROM photo_companions WHERE photo_id=?1 AND path=?2 AND bytes=?3");
    if (!side) return fail(std::move(side.error()));
    side->bind(1, photo_id).bind(2, place.string()).bind(3, bytes);
    return side->run();
}

// Returns a row only if it keeps a content hash, since without one the file could not be proven
// later. Photos sharing the copy each have a row, and the lowest photo id is chosen so the answer
// is stable. A catalog error also gives nothing, so an empty result does not prove that no row
// exists.
std::optional<file_guard::ArtifactRow> recorded_copy_at(catalog::Connection& conn, const fs::path& library_root,
                                                        const fs::path& file, std::string_view tier) {
    if (tier == "original_copy") return std::nullopt;
    const std::string rel = rel_path_under(library_root, file.lexically_normal());
    auto st = conn.prepare(
        "SELECT photo_id FROM artifacts WHERE tier=?1 AND rel_path=?2 AND content_hash IS NOT NULL AND "
        "content_hash<>'' ORDER BY photo_id LIMIT 1");
    if (!st) return std::nullopt;
    st->bind(1, std::string(tier)).bind(2, rel);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    auto recorded = file_guard::read_artifact(conn, st->column_int(0), tier);
    if (!recorded || !recorded->content_hash) return std::nullopt;
    return std::move(*recorded);
}

void observe_retiring(std::function<void(RetireStep)> observer) { retire_observer() = std::move(observer); }

void observe_copy_trashed(std::function<void()> observer) { trashed_observer() = std::move(observer); }

// Must run before the launch settles its records, because the settler is found by the kind stored
// in them.
void register_trashed_copy_recovery() {
    move_intent::register_launch_settler(std::string(kTrashedCopyKind), &settle_trashed_copy);
}

// True means the file and its rows are gone; false means the Trash did not take it and the rows
// are untouched. An error can also come after the file has gone, when the rows could not be
// deleted: the intent is then still open, and settle_trashed_copy finishes the work at launch.
Result<bool> trash_derived_copy(catalog::Connection& conn, file_guard::Proven& copy,
                                const file_guard::ArtifactRow& row) {
    // Inside an outer transaction the intent would not be durable until that one commits, and a
    // rollback would erase it after the file had already gone.
    if (conn.in_transaction()) return fail(cannot(row.photo_id, row.tier, "it must be recorded outside other work"));
    auto bytes = copy.content_hash();
    if (!bytes) return fail(cannot(row.photo_id, row.tier, bytes.error().sentence));
    move_intent::Intent intent;
    intent.kind = std::string(kTrashedCopyKind);
    intent.from_path = row.rel_path;
    intent.to_path = row.rel_path;
    intent.content_hash = *bytes;
    intent.size = copy.size();
    intent.payload["tier"] = row.tier;
    intent.payload["photo_id"] = row.photo_id;
    if (auto begun = move_intent::begin(conn, intent); !begun) return fail(cannot(row.photo_id, row.tier, begun.error()));
    if (auto sent = file_acts::send_proven_to_trash(copy); !sent) {
        (void)move_intent::reverse(conn, intent.id);
        return false;
    }
    if (const auto& f = trashed_observer()) f();
    Status recorded = [&]() -> Status {
        auto tx = catalog::Transaction::begin(conn);
        if (!tx) return fail(std::move(tx.error()));
        // Goes by path and not by photo, because every photo sharing this copy loses it. Ending
        // the intent in the same transaction means no kill can leave rows without a file and
        // without a record.
        if (auto gone = delete_rows_naming(conn, row.tier, row.rel_path); !gone) return gone;
        if (auto ended = move_intent::complete(conn, intent.id); !ended) return ended;
        return tx->commit();
    }();
    if (!recorded) return fail(cannot(row.photo_id, row.tier, recorded.error()));
    return true;
}

// A record gets this kind only in the transaction that deletes the row, so finding one means the
// row is already gone and only the file set aside is left to deal with.
void register_retired_copy_recovery() { move_intent::register_launch_reversal(std::string(kRetiredCopyKind)); }

// The result has three shapes: nothing set when there was no row; row_gone with kept saying why a
// file stays; row_gone and file_gone when both went. A Missing file gives row_gone with kept
// empty.
Result<RetiredCopy> retire_derived_copy(catalog::Connection& conn, const file_guard::Roots& roots, int64_t photo_id,
                                        std::string_view tier) {
    RetiredCopy out;
    if (tier == "original_copy") return fail(cannot(photo_id, tier, "that row names the photo's own file"));
    if (conn.in_transaction()) return fail(cannot(photo_id, tier, "it must be recorded outside other work"));
    auto rows = count(conn, "SELECT COUNT(*) FROM artifacts WHERE photo_id=?1 AND tier=?2",
                      [&](catalog::Statement& st) { st.bind(1, photo_id).bind(2, tier); });
    if (!rows) return fail(cannot(photo_id, tier, rows.error()));
    if (*rows == 0) return out;
    auto row = file_guard::read_artifact(conn, photo_id, tier);
    if (!row) return fail(cannot(photo_id, tier, row.error()));

    // The row goes whatever stands at its place; only the copy it records goes with it.
    const auto row_only = [&](std::string kept) -> Result<RetiredCopy> {
        if (auto gone = delete_row(conn, photo_id, tier); !gone) return fail(cannot(photo_id, tier, gone.error()));
        out.row_gone = true;
        out.kept = std::move(kept);
        return out;
    };
    // Counts every other row naming this path, another tier of the same photo included. If photos
    // 3 and 8 share a copy, retiring it for 3 deletes only that row; retiring it for 8 later finds
    // none and takes the file.
    auto shared = count(conn, "SELECT COUNT(*) FROM artifacts WHERE rel_path=?1 AND NOT (photo_id=?2 AND tier=?3)",
                        [&](catalog::Statement& st) { st.bind(1, row->rel_path).bind(2, photo_id).bind(3, tier); });
    if (!shared) return fail(cannot(photo_id, tier, shared.error()));
    const std::string shown = core::utf8_lossy(row->rel_path);
    if (*shared > 0) return row_only(fmt::format("{} stays: another photo's row names it too", shown));
    auto proven = file_guard::prove_artifact(roots, *row, file_guard::Act::Delete);
    if (!proven) {
        if (proven.error().kind == file_guard::Refusal::Kind::Missing) return row_only({});
        return row_only(std::move(proven.error().sentence));
    }
    const fs::path place = proven->path();
    auto token = own_file::new_token();
    if (!token) return fail(cannot(photo_id, tier, token.error()));
    // The identity is read anew through the path and compared with the device and inode of the
    // open file. A mismatch means the name now leads to another file, which must not be recorded
    // as the copy.
    const auto identity = own_file::identity_of(place);
    if (!identity || identity->device != static_cast<uint64_t>(proven->device()) ||
        identity->inode != static_cast<uint64_t>(proven->inode()))
        return row_only(fmt::format("{} stays: it changed while Orrerium looked at it", shown));
    auto bytes = proven->content_hash();
    if (!bytes) return row_only(std::move(bytes.error().sentence));

    // 1. Set aside under a name of this act's own, the move recorded first.
    const fs::path aside = own_file::staging_path(place, *token);
    move_intent::Intent intent;
    intent.kind = std::string(kRetiringCopyKind);
    intent.photo_id = std::nullopt;
    intent.from_path = row->rel_path;
    // Written in the same form as the row's path, whole or relative to the library, so both ends
    // of the record are resolved alike.
    intent.to_path = fs::path(row->rel_path).is_absolute() ? aside.string() : rel_path_under(roots.library, aside);
    intent.token = *token;
    intent.identity = *identity;
    intent.content_hash = *bytes;
    intent.size = proven->size();
    intent.payload[move_intent::kReturnUnrowed] = true;
    if (auto begun = move_intent::begin(conn, intent); !begun) return fail(cannot(photo_id, tier, begun.error()));
    // Looked at again because writing the record took time in which the file could change. Nothing
    // has moved yet, so the record can simply be reversed.
    if (auto same = proven->still_the_same(); !same) {
        (void)move_intent::reverse(conn, intent.id);
        return row_only(std::move(same.error().sentence));
    }
    // Set aside through the folder its proof holds, only as the very copy proven: another file
    // put at its name after the last look goes back where it stood, and the row stays.
    const std::string aside_name = aside.filename().string();
    // A duplicate gives the HeldFolder a descriptor of its own, apart from the one the proof goes
    // on using. Close-on-exec keeps it out of child processes.
    const int held_again = ::fcntl(proven->folder_fd(), F_DUPFD_CLOEXEC, 0);
    if (held_again < 0) {
        // Saved first, as the catalog work in reverse may overwrite errno before the message is
        // built.
        const int err = errno;
        (void)move_intent::reverse(conn, intent.id);
        return row_only(fmt::format("{} stays: it could not be set aside ({})", shown, std::strerror(err)));
    }
    const HeldFolder beside = HeldFolder::adopt(held_again, place.parent_path());
    if (const int err = file_acts::rename_proven(*proven, beside, aside_name); err != 0) {
        (void)move_intent::reverse(conn, intent.id);
        return row_only(fmt::format("{} stays: it could not be set aside ({})", shown,
                                    err == ESTALE || err == EBUSY
                                        ? std::string("another file was put at its name after Orrerium checked it")
                                        : std::string(std::strerror(err))));
    }
    reached(RetireStep::SetAside);

    // 2. The row goes, and the record becomes the record of the copy's removal, as one.
    Status recorded = [&]() -> Status {
        auto tx = catalog::Transaction::begin(conn);
        if (!tx) return fail(std::move(tx.error()));
        if (auto gone = delete_row(conn, photo_id, tier); !gone) return gone;
        // The kind tells a launch which side of this commit a kill fell on: with the first kind
        // the row still stands and the copy belongs back at its name, with the second the row has
        // gone. Changing it in a separate transaction would open a gap where the two disagree.
        auto kind = conn.prepare("UPDATE file_intents SET kind=?1 WHERE id=?2");
        if (!kind) return fail(std::move(kind.error()));
        kind->bind(1, kRetiredCopyKind).bind(2, intent.id);
        if (auto done = kind->run(); !done) return done;
        return tx->commit();
    }();
    if (!recorded) {
        // The copy goes back under its row's name; when it cannot, the record brings it back at
        // the next launch.
        if (file_acts::put_back_proven(*proven, beside, aside_name) == 0) (void)move_intent::reverse(conn, intent.id);
        return fail(cannot(photo_id, tier, recorded.error()));
    }
    out.row_gone = true;
    reached(RetireStep::RowGone);

    // 3. The very file set aside goes, and the record with it; otherwise the launch removes it.
    const own_file::Recorded mine{aside, intent.token, intent.identity, intent.content_hash};
    // Failing to remove the file is not an error here, since the row is already gone. The reason
    // goes into kept, and the intent is left open on purpose, as it is the only record of the name
    // the file was set aside under.
    if (auto removed = own_file::remove_own(mine, own_file::inspect(mine)); !removed) {
        out.kept = removed.error();
        return out;
    }
    out.file_gone = true;
    (void)move_intent::complete(conn, intent.id);
    return out;
}

}  // namespace library
