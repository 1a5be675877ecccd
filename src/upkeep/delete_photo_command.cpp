// The `delete_photo` command: one photo, on the user's request, under the work gate and
// one undo entry.
#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "catalog/catalog.h"
#include "imaging/lookalike_index.h"
#include "importer/delete_photo.h"
#include "jobs/gate.h"
#include "library/file_guard.h"
#include "massdelete/mass_job.h"
#include "upkeep/upkeep.h"
#include "stats/stats.h"
#include "journal/journal.h"

namespace upkeep {

namespace {

constexpr const char* kPhotoGone = "That photo is no longer in the catalog \u2014 nothing was removed.";
constexpr const char* kPhotoChanged =
    "The photo changed underneath this action \u2014 nothing was removed. Reload and try again.";

// The photo's own file, when nothing stands at its recorded place: what the entry journalled
// as sent to the Trash. None when something is there (or the photo is a linked RAW, whose
// file is the user's own and never sent).
std::optional<std::string> file_already_gone(catalog::Connection& conn, const file_guard::Roots& roots,
                                             int64_t photo_id) {
    auto row = file_guard::read_photo(conn, photo_id);
    if (!row || row->raw_linked) return std::nullopt;
    auto opened = file_guard::open_recorded(roots, row->rel_path, file_guard::Act::Recycle);
    if (opened || opened.error().kind != file_guard::Refusal::Kind::Missing) return std::nullopt;
    auto place = file_guard::place_of(roots, row->rel_path, file_guard::Act::Recycle);
    if (!place) return std::nullopt;
    return place->string();
}

// A photo whose file was gone before the delete sent nothing to the Trash: its item keeps the
// row alone, so that Undo neither promises the file nor looks for it in the Trash.
void journal_as_gone(catalog::Connection& conn, int64_t entry, const std::string& file) {
    if (auto st = conn.prepare(
            "UPDATE undo_items SET file_real_path=NULL, file_bytes=NULL, recycle_mode=NULL, quarantine_dir=NULL, "
            "quarantine_name=NULL WHERE journal_id=?1 AND file_real_path=?2 AND restored=0")) {
        st->bind(1, entry).bind(2, file);
        (void)st->run();
    }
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

    const auto roots = file_guard::Roots::of(*root, ctx.state.settings_copy());
    const auto older = journal::offered_entries(conn);
    const std::optional<int64_t> entry = journal::open_journal_entry(conn, "delete_photo", std::nullopt);
    if (entry) (void)journal::journal_photo(conn, *entry, photo_id, *root);
    const std::optional<std::string> gone = file_already_gone(conn, roots, photo_id);

    auto removed = importer::delete_photo(conn, roots, photo_id);
    if (!removed) {
        // The photo could not be read, or its row could not go after its files did: only in
        // the second case does the entry hold something that happened.
        if (entry && !removed.error().starts_with("photo row ")) journal::withdraw_entry(conn, *entry, older);
        return fail(std::move(removed.error()));
    }
    const recycle::MassOutcome& outcome = *removed;
    if (entry) {
        if (gone) journal_as_gone(conn, *entry, *gone);
        if (outcome.photos_removed == 0 && outcome.files_recycled == 0)
            journal::withdraw_entry(conn, *entry, older);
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
