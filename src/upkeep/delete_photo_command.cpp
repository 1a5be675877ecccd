// The `delete_photo` command: one photo, on the user's request, under the work gate and
// one undo entry.
#include <fmt/format.h>

#include <mutex>
#include <utility>
#include <vector>

#include "catalog/catalog.h"
#include "imaging/lookalike_index.h"
#include "importer/delete_photo.h"
#include "jobs/gate.h"
#include "massdelete/mass_job.h"
#include "upkeep/upkeep.h"
#include "stats/stats.h"
#include "journal/journal.h"

namespace upkeep {

namespace {

constexpr const char* kPhotoGone = "That photo is no longer in the catalog \u2014 nothing was removed.";
constexpr const char* kPhotoChanged =
    "The photo changed underneath this action \u2014 nothing was removed. Reload and try again.";

// The entries the user could still undo, with their states, so that an action that ends up
// removing nothing can hand them back.
std::vector<std::pair<int64_t, std::string>> offered_undo(catalog::Connection& conn) {
    std::vector<std::pair<int64_t, std::string>> out;
    auto st = conn.prepare("SELECT id, state FROM undo_journal WHERE state IN ('open','restorable')");
    if (!st) return out;
    for (;;) {
        auto row = st->step();
        if (!row || !*row) break;
        out.emplace_back(st->column_int(0), st->column_text(1));
    }
    return out;
}

// Takes back an entry that recorded nothing that happened, and offers the older ones again.
void withdraw_entry(catalog::Connection& conn, int64_t entry, const std::vector<std::pair<int64_t, std::string>>& older) {
    auto sp = catalog::Savepoint::begin(conn);
    if (!sp) return;
    for (const char* sql : {"DELETE FROM undo_items WHERE journal_id=?1", "DELETE FROM undo_journal WHERE id=?1"})
        if (auto st = conn.prepare(sql)) {
            st->bind(1, entry);
            if (!st->run()) return;  // the savepoint rolls back: the entry stays as it was
        }
    for (const auto& [id, state] : older)
        if (auto st = conn.prepare("UPDATE undo_journal SET state=?2 WHERE id=?1 AND state='superseded'")) {
            st->bind(1, id).bind(2, state);
            (void)st->run();
        }
    (void)sp->release();
}

}  // namespace

Result<recycle::MassOutcome> delete_photo(command::CallContext& ctx, int64_t photo_id,
                                          std::optional<std::string> expected_hash) {
    // Taking the gate retires nothing by itself: a refusal below leaves the user's undo.
    auto gate = jobs::try_take_work_gate(ctx.state);
    if (!gate) return fail(jobs::kGateBusy);
    auto root = stats::library_root_or_err(ctx.state);
    if (!root) return fail(std::move(root.error()));
    auto opened = catalog::open_catalog(*root);
    if (!opened) return fail(std::move(opened.error()));
    catalog::Connection& conn = *opened;

    if (expected_hash) {
        auto st = conn.prepare("SELECT hash FROM photos WHERE id=?1");
        if (!st) return fail(st.error());
        st->bind(1, photo_id);
        auto row = st->step();
        if (!row) return fail(row.error());
        if (!*row || st->is_null(0)) return fail(kPhotoGone);
        if (st->column_text(0) != *expected_hash) return fail(kPhotoChanged);
    }

    const auto older = offered_undo(conn);
    const std::optional<int64_t> entry = journal::open_journal_entry(conn, "delete_photo", std::nullopt);
    if (entry) (void)journal::journal_photo(conn, *entry, photo_id, *root);

    auto removed = importer::delete_photo(conn, file_guard::Roots::of(*root, ctx.state.settings_copy()), photo_id);
    if (!removed) {
        // The photo could not be read, or its row could not go after its files did: only in
        // the second case does the entry hold something that happened.
        if (entry && !removed.error().starts_with("photo row ")) withdraw_entry(conn, *entry, older);
        return fail(std::move(removed.error()));
    }
    const recycle::MassOutcome& outcome = *removed;
    if (entry) {
        if (outcome.photos_removed == 0 && outcome.files_recycled == 0)
            withdraw_entry(conn, *entry, older);
        else
            journal::close_journal_entry(conn, *entry, massdelete::mass_action_summary("delete_photo", outcome));
    }
    // A photo still in the catalog (one of its files would not go) keeps its place among the
    // look-alikes.
    if (outcome.photos_removed > 0) {
        auto& shared = lookalike_index::process_index();
        std::lock_guard lock(shared.mutex);
        shared.index.remove(photo_id);
    }
    return *removed;
}

}  // namespace upkeep
