// The `delete_photo` command: one photo, on the user's request, under the work gate and
// one undo entry.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "catalog/catalog.h"
#include "imaging/lookalike_index.h"
#include "importer/delete_photo.h"
#include "jobs/gate.h"
#include "library/file_guard.h"
#include "recycle/mass_run.h"
#include "upkeep/upkeep.h"
#include "stats/stats.h"
#include "journal/journal.h"

namespace upkeep {

namespace {

constexpr const char* kPhotoGone = "That photo is no longer in the catalog \u2014 nothing was removed.";
constexpr const char* kPhotoChanged =
    "The photo changed underneath this action \u2014 nothing was removed. Reload and try again.";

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

    const settings::Settings s = ctx.state.settings_copy();
    const auto roots = file_guard::Roots::of(*root, s);
    const auto older = journal::offered_entries(conn);
    const std::optional<int64_t> entry = journal::open_journal_entry(conn, "delete_photo", std::nullopt);
    // The removal every deletion shares: the photo's undo item, rows and the record of its
    // files are committed before the first file goes; a kill after that is settled at launch.
    auto removed = importer::delete_photo(conn, roots, photo_id,
                                          importer::PhotoRemoval{entry, &lookalike_index::process_index(), &s, {}});
    if (!removed) {
        // The photo could not be read: nothing was written.
        if (entry) journal::withdraw_entry(conn, *entry, older);
        return fail(std::move(removed.error()));
    }
    const recycle::MassOutcome& outcome = *removed;
    if (entry) {
        if (outcome.photos_removed == 0 && outcome.files_recycled == 0)
            journal::withdraw_entry(conn, *entry, older);
        else
            journal::close_journal_entry(conn, *entry, recycle::mass_action_summary("delete_photo", outcome));
    }
    return *removed;
}

}  // namespace upkeep
