#include "importer/delete_photo.h"

#include <atomic>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "ledger/reasons.h"
#include "recycle/mass_run.h"
#include "recycle/photo_files.h"
#include "recycle/recycle.h"
#include "trashroom/trash_fit.h"

namespace importer {

Result<recycle::MassOutcome> delete_photo(catalog::Connection& conn, const file_guard::Roots& roots, int64_t photo_id,
                                          const PhotoRemoval& how) {
    auto listed = recycle::list_photo_files(conn, roots.library, photo_id);
    if (!listed) return fail(fmt::format("Orrerium could not read photo {}'s files: {}", photo_id, listed.error()));
    if (std::holds_alternative<recycle::PhotoGone>(*listed))
        return fail(fmt::format("photo {} not found: it is not in the catalog", photo_id));

    static const std::atomic<bool> never{false};
    const recycle::RecycleBinDisposer to_trash;
    const trashroom::SystemBinProbe probe = trashroom::system_probe();
    recycle::MassRun run{conn,  roots.library, std::nullopt, "delete_photo", false,       to_trash, probe,
                         false, never,         never,        how.job_id,     how.lookalikes, {}};
    run.entry_tried = true;
    run.entry = how.entry;
    run.settings = how.settings;
    run.photo_reason = ledger::reasons::kPhotoDeleted;
    run.linked_photo_reason = ledger::reasons::kPhotoDeletedLinkedRaw;
    (void)recycle::take_resolved_item(run, std::move(std::get<recycle::ResolvedItem>(*listed)));
    (void)recycle::flush_item_batches(run, true);
    // One photo has nothing to halt: a refusal of the Trash is among its errors.
    run.outcome.halted = false;
    run.outcome.halt_reason.clear();
    recycle::tidy_after_recycle(run);
    recycle::forget_sends(run);
    return run.outcome;
}

namespace {

void raise_auto_recycle_tallies(catalog::Connection& conn, std::string_view code, int64_t recycled, int64_t skipped) {
    auto st = conn.prepare(
        "UPDATE categories SET auto_recycled = auto_recycled + ?2,\n"
        "             auto_recycle_skipped = auto_recycle_skipped + ?3,\n"
        "             auto_recycled_since_armed = auto_recycled_since_armed + ?2,\n"
        "             auto_recycle_skipped_since_armed = auto_recycle_skipped_since_armed + ?3\n"
        "         WHERE code = ?1");
    if (!st) return;
    st->bind(1, code).bind(2, recycled).bind(3, skipped);
    (void)st->run();
}

}  // namespace

void count_auto_recycled(catalog::Connection& conn, std::string_view code) {
    raise_auto_recycle_tallies(conn, code, 1, 0);
}

void count_auto_recycle_skipped(catalog::Connection& conn, std::string_view code) {
    raise_auto_recycle_tallies(conn, code, 0, 1);
}

Result<int64_t> undo_item_count(catalog::Connection& conn, int64_t journal_id) {
    auto st = conn.prepare("SELECT COUNT(*) FROM undo_items WHERE journal_id=?1");
    if (!st) return fail(st.error());
    st->bind(1, journal_id);
    auto row = st->step();
    if (!row) return fail(row.error());
    return *row ? st->column_int(0) : 0;
}

}  // namespace importer
