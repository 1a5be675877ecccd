/*
 * Takes one resolved item out of the catalog in two steps that each branch on the kind of its
 * target. journal_resolved_item records what undo needs, and remove_catalog_rows then deletes the
 * rows or closes the duplicate group. The journal step has to come first, because it looks up
 * paths in rows the second step deletes. Journal failures are not passed back, whereas a failed
 * delete is returned as an error; a group that must stay open is noted in the outcome and still
 * counts as success. No transaction is opened here.
 */
#include "recycle/remove_item.h"

#include <initializer_list>

#include <fmt/format.h>

#include "catalog/photo_rows.h"
#include "journal/journal.h"

namespace recycle {

namespace fs = std::filesystem;

namespace {

// The statement must take the id as ?1, its only bound value.
Status run_with_id(catalog::Connection& conn, const char* sql, int64_t id) {
    auto st = conn.prepare(sql);
    if (!st) return fail(st.error());
    st->bind(1, id);
    return st->run();
}

// Stops at the first statement that fails and does not take back the ones before it. The error
// names the row, as in "held file row 12: <cause>".
Status run_all(catalog::Connection& conn, std::initializer_list<const char*> statements, int64_t id,
               std::string_view row_name) {
    for (const char* sql : statements)
        if (auto ok = run_with_id(conn, sql, id); !ok) return fail(fmt::format("{} {}: {}", row_name, id, ok.error()));
    return {};
}

// An empty string stands for a failed query, an absent row and a NULL path alike, so callers
// cannot tell these apart.
std::string archive_path_of(catalog::Connection& conn, int64_t duplicate_id) {
    auto st = conn.prepare("SELECT archive_path FROM duplicates WHERE id=?1");
    if (!st) return {};
    st->bind(1, duplicate_id);
    auto row = st->step();
    if (!row || !*row || st->is_null(0)) return {};
    return st->column_text(0);
}

// Closes a group only when no unkept member is left beside the chosen ones. If members 1, 2 and 3
// have 1 as the kept one and only the row of 2 is gone, the count is 1 and the group stays open.
// The rows of recycled members must therefore be deleted before this runs. The kept marks are set
// first and stay set even when the group is left open.
Status resolve_group(catalog::Connection& conn, const GroupResolutionTarget& g, recycle::MassOutcome& outcome) {
    for (int64_t member : g.kept_member_ids)
        if (auto ok = run_with_id(conn, "UPDATE dup_members SET kept=1 WHERE id=?1", member); !ok)
            return fail(fmt::format("group {} member {}: {}", g.group_id, member, ok.error()));
    std::string in;
    // Gives "4,9" for members 4 and 9. The ids are integers, so they can stand in the SQL text
    // unquoted. With no kept members the list is empty, which SQLite accepts, and every unkept
    // member is then counted.
    for (std::size_t i = 0; i < g.kept_member_ids.size(); ++i)
        in += (i ? "," : "") + std::to_string(g.kept_member_ids[i]);
    auto st = conn.prepare(
        fmt::format("SELECT COUNT(*) FROM dup_members WHERE group_id=?1 AND kept=0 AND id NOT IN ({})", in));
    // The comma binds the group id before stepping, and a failed prepare is turned into the same
    // result type, so the one test below covers both failures.
    Result<bool> row = st ? (st->bind(1, g.group_id), st->step()) : Result<bool>(fail(st.error()));
    if (!row || !*row) {
        // Resolving a group nobody could check would hide members that are still there.
        outcome.record_failure(fmt::format("group {} left open: its members could not be counted ({})", g.group_id,
                                           row ? "no answer" : row.error()));
        return {};
    }
    // An open group is reported through the outcome and not as an error, so the caller sees this
    // item as handled.
    if (const int64_t open = st->column_int(0); open > 0) {
        outcome.record_failure(fmt::format("group {} left open: {} member(s) could not be recycled", g.group_id, open));
        return {};
    }
    if (auto ok = run_with_id(conn, "UPDATE dup_groups SET resolved_at=datetime('now','localtime') WHERE id=?1",
                              g.group_id);
        !ok)
        return fail(fmt::format("group {}: {}", g.group_id, ok.error()));
    return {};
}

}  // namespace

// Has to run while the item's rows still exist. A target kind without a branch here, such as an
// orphan file, writes nothing to the journal, and a newly added kind would do so without a compile
// error.
void journal_resolved_item(catalog::Connection& conn, int64_t entry, const ResolvedItem& item,
                           const fs::path& library_root, const std::optional<fs::path>& staging,
                           catalog::FolderQueue queue) {
    std::visit(
        [&](const auto& t) {
            using T = std::remove_cvref_t<decltype(t)>;
            if constexpr (std::is_same_v<T, ArchivedDuplicateTarget>) {
                (void)journal::journal_duplicate(conn, entry, t.duplicate_id, archive_path_of(conn, t.duplicate_id),
                                              staging);
            } else if constexpr (std::is_same_v<T, HeldReviewTarget>) {
                (void)journal::journal_review(conn, entry, t.review_id, library_root, staging);
            } else if constexpr (std::is_same_v<T, LibraryPhotoTarget>) {
                // Without a journal item for the photo there is nothing to tie its side files to,
                // so they are not recorded either.
                if (!journal::journal_photo(conn, entry, t.photo_id, library_root, staging, queue)) return;
                // Its side files come back beside the photo this item brings back.
                const int64_t photo_item = conn.last_insert_rowid();
                // Files that carry no companion record are passed over. The photo's item id was
                // read before this loop because each insert made here would change the last row
                // id.
                for (const auto& f : item.files)
                    if (f.companion) (void)journal::journal_companion(conn, entry, f.companion->id, photo_item, staging);
            } else if constexpr (std::is_same_v<T, GroupMemberDuplicateTarget>) {
                // A member may have no archived duplicate behind it; then nothing is recorded for
                // it.
                if (t.duplicate_id)
                    (void)journal::journal_duplicate(conn, entry, *t.duplicate_id,
                                                  archive_path_of(conn, *t.duplicate_id), staging);
            } else if constexpr (std::is_same_v<T, GroupResolutionTarget>) {
                journal::journal_group_resolved(conn, entry, t.group_id, t.kept_member_ids, {});
            } else if constexpr (std::is_same_v<T, MemeCandidateTarget>) {
                // The target carries only the candidate's id, so path and size come from its row;
                // if that cannot be read, nothing is recorded.
                auto st = conn.prepare("SELECT path, bytes FROM meme_candidates WHERE id=?1");
                if (!st) return;
                st->bind(1, t.candidate_id);
                if (auto row = st->step(); !row || !*row) return;
                (void)journal::journal_plain_file(conn, entry, st->column_text(0), st->column_int(1), staging);
            }
        },
        item.target);
}

// The returned ids are filled in for a library photo only; for other kinds of target a success
// comes back with nothing set. On an error the caller gets the message alone, even if an earlier
// statement for the item has already run.
Result<RemovedRows> remove_catalog_rows(catalog::Connection& conn, const ResolvedItem& item,
                                        recycle::MassOutcome& outcome) {
    RemovedRows removed;
    Status ok = std::visit(
        [&](const auto& t) -> Status {
            using T = std::remove_cvref_t<decltype(t)>;
            // An orphan file has no catalog row, so there is nothing to delete.
            if constexpr (std::is_same_v<T, OrphanFileTarget>) {
                return {};
            } else if constexpr (std::is_same_v<T, ArchivedDuplicateTarget>) {
                return run_all(conn, {"DELETE FROM duplicates WHERE id=?1"}, t.duplicate_id, "archived duplicate row");
            } else if constexpr (std::is_same_v<T, HeldReviewTarget>) {
                return run_all(conn, {"DELETE FROM review_queue WHERE id=?1"}, t.review_id, "held file row");
            } else if constexpr (std::is_same_v<T, LibraryPhotoTarget>) {
                // Its side files leave with it (their own undo items bring them back); every
                // row that is the photo's own goes with its row, as its snapshot recorded them.
                if (auto gone = run_all(conn, {"DELETE FROM photo_companions WHERE photo_id=?1"}, t.photo_id,
                                        "photo row");
                    !gone)
                    return gone;
                if (auto gone = catalog::remove_photo_rows(conn, t.photo_id); !gone)
                    return fail(fmt::format("photo row {}: {}", t.photo_id, gone.error()));
                // Set only after both deletes have succeeded, so a photo reported here has lost
                // its rows.
                removed.photo_id = t.photo_id;
                removed.freed_hash = t.hash;
                return {};
            } else if constexpr (std::is_same_v<T, GroupMemberDuplicateTarget>) {
                // The archived duplicate's row goes before the member row; if its delete fails,
                // the member stays and still counts as open when its group is resolved, unless it
                // is marked kept.
                if (t.duplicate_id)
                    if (auto gone = run_all(conn, {"DELETE FROM duplicates WHERE id=?1"}, *t.duplicate_id,
                                            "archived duplicate row");
                        !gone)
                        return gone;
                return run_all(conn, {"DELETE FROM dup_members WHERE id=?1"}, t.member_id, "group member row");
            } else if constexpr (std::is_same_v<T, GroupResolutionTarget>) {
                return resolve_group(conn, t, outcome);
            } else {
                // The last branch takes whatever kind is not named above, so a new target kind
                // needs its own branch before it.
                return run_all(conn, {"DELETE FROM meme_candidates WHERE id=?1"}, t.candidate_id, "candidate row");
            }
        },
        item.target);
    if (!ok) return fail(ok.error());
    return removed;
}

}  // namespace recycle
