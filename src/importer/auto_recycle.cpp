/*
 * Moves a just-imported photo to the Trash when the category named on its row is enabled, asks for
 * auto-recycling and is not virtual. The checks come first, then the refusal test, and only then
 * is a journal entry opened and handed to the deletion. Once the photo's row is really gone, the
 * photo leaves the look-alike index, is counted, and the entry, if there is one, is closed.
 */
#include "importer/auto_recycle.h"

#include <fmt/format.h>

#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include "categories/categories.h"
#include "importer/delete_photo.h"
#include "recycle/refusals.h"
#include "journal/journal.h"

namespace importer {

namespace {

std::optional<std::string> routed_kind_of(catalog::Connection& conn, int64_t photo_id) {
    auto st = conn.prepare("SELECT routed_kind FROM photos WHERE id=?1");
    if (!st) return std::nullopt;
    st->bind(1, photo_id);
    auto row = st->step();
    // A failed read and a missing row both give none, and the caller then leaves the photo alone.
    if (!row || !*row) return std::nullopt;
    return st->column_opt_text(0);
}

void say(const std::string& line) { std::cerr << line << '\n'; }

}  // namespace

void auto_recycle_on_arrival(GoRun& run, catalog::Connection& conn, int64_t photo_id) {
    const auto code = routed_kind_of(conn, photo_id);
    if (!code) return;
    if (categories::auto_recycle_note(*code)) return;
    auto category = categories::get_category(conn, *code);
    if (!category || !*category) return;
    const auto& record = **category;
    if (!record.enabled || !record.auto_recycle || categories::is_virtual(record.code)) return;

    if (auto refusal = recycle::recycle_refusal(conn, run.library_root, photo_id)) {
        count_auto_recycle_skipped(conn, record.code);
        say(fmt::format("auto-recycle skipped photo {} \u2014 a law protects it: {}", photo_id, *refusal));
        return;
    }

    const auto entry = journal::open_plan_journal(conn, "auto_recycle_import", std::nullopt);
    auto outcome = delete_photo(conn, file_guard::Roots::of(run.library_root, run.settings), photo_id,
                                PhotoRemoval{entry, run.lookalikes.get(), &run.settings, {}});
    if (!outcome) {
        say(fmt::format("auto-recycle failed for photo {} \u2014 it is still in your library: {}", photo_id,
                        outcome.error()));
        return;
    }
    // A deletion that took no row out has left the photo where it was, whatever it says.
    if (outcome->error_count > 0 || outcome->photos_removed == 0) {
        say(fmt::format("auto-recycle could not finish photo {} ({} error(s)) \u2014 it is still in your library",
                        photo_id, outcome->error_count));
        return;
    }
    {
        // Reached only once the row is gone, so a photo still in the library is not dropped from
        // the index here.
        std::lock_guard lock(run.lookalikes->mutex);
        run.lookalikes->index.remove(photo_id);
    }
    count_auto_recycled(conn, record.code);
    if (entry) {
        // Counted from the entry, not taken as one: 1 item reads "1 photo", 3 read "3 photos", and
        // a count that fails reads "0 photos".
        const int64_t n = undo_item_count(conn, *entry).value_or(0);
        journal::close_journal_entry(
            conn, *entry,
            fmt::format("Auto-recycled {} photo{} to the Trash during this import", n, n == 1 ? "" : "s"));
    }
}

}  // namespace importer
