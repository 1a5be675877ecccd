/*
 * Records that an import leaves a file out, while saving the details it carries. The merge comes
 * first, because the decline row stores whether anything was taken from the file. The row is then
 * inserted, and its id decides whether a move run also lists the source for later disposal. A
 * history event and the run's tally follow even when the row could not be written. The reason
 * sentences and codes kept here are also what the declined-files list relies on to classify rows
 * that have no code stored.
 */
#include "importer/decline.h"

#include <fmt/format.h>

#include <string>

#include "core/filekinds.h"
#include "core/text.h"
#include "imaging/decode.h"
#include "library/folders.h"
#include "importer/pair_helpers.h"
#include "ledger/ledger.h"
#include "ledger/reasons.h"
#include "origmeta/import_merge.h"

namespace decline {

void ensure_reason_code_column(catalog::Connection& conn) {
    {
        // The inner scope ends this query before the table it describes is altered below.
        auto st = conn.prepare("SELECT 1 FROM pragma_table_info('import_declined') WHERE name='reason_code'");
        if (!st) return;
        auto row = st->step();
        // Both a failed look and a column already there end the work, so the older rows are coded
        // only in the call that adds the column.
        if (!row || *row) return;
    }
    // SQLite adds a NOT NULL column only with a default that is not null. The empty default also
    // marks the rows that still need a code.
    if (!conn.exec("ALTER TABLE import_declined ADD COLUMN reason_code TEXT NOT NULL DEFAULT '';")) return;
    auto st = conn.prepare("UPDATE import_declined SET reason_code=?1 WHERE reason_code='' AND instr(reason, ?2) > 0");
    if (!st) return;
    // Each phrase is a fragment of one sentence in kReasonTexts, so a row is matched even when
    // more words were appended to its reason. A row with neither phrase keeps its empty code.
    for (auto [code, words] : {std::pair{"exact_duplicate", "byte-for-byte the same file"},
                               std::pair{"lower_quality", "the same photograph at lower quality"}}) {
        st->reset();
        st->bind(1, code).bind(2, words);
        (void)st->run();
    }
}

}  // namespace decline

namespace importer {

namespace {

// Indexed by the numeric value of DeclineReason, so the order must follow the enum: LowerQuality
// is 1 and takes the second sentence. Rewording the first two also affects rows without a stored
// code, which are recognised by how their reason begins.
constexpr const char* kReasonTexts[] = {
    "Not imported: this is byte-for-byte the same file as one Orrerium already holds, so it carries nothing the kept "
    "copy does not have. No second copy was written.",
    "Not imported: this is the same photograph at lower quality than the copy Orrerium already holds. Its details "
    "were merged into the kept copy. No second copy was written.",
    "Not imported: Orrerium could not open this file, so nothing was read out of it and nothing was compared. Your "
    "own copy is untouched.",
};

// A query that fails counts as not declined yet, so the caller goes on to record the file.
bool already_declined(GoRun& run, catalog::Connection& conn, std::string_view source_path) {
    auto st = conn.prepare(
        "SELECT EXISTS(SELECT 1 FROM import_declined WHERE run_id=?1 AND lower(source_path)=lower(?2))");
    if (!st) return false;
    st->bind(1, run.batch_id).bind(2, source_path);
    auto row = st->step();
    return row && *row && st->column_int(0) != 0;
}

// Fills the held review file's empty descriptive fields; true when any was filled.
bool merge_into_review(catalog::Connection& conn, int64_t review_id, const metadata::FileMeta& meta) {
    bool harvested = false;
    const std::pair<const char*, const std::optional<std::string>*> fields[] = {
        {"keywords", &meta.keywords}, {"label", &meta.label}, {"title", &meta.title}, {"description", &meta.description}};
    for (auto [column, value] : fields) {
        // A blank value is skipped, since writing it would report a detail as merged when nothing
        // was gained.
        if (!*value || core::trim_white_space(**value).empty()) continue;
        // The column name comes from the fixed list above, as SQL cannot bind one. The WHERE
        // clause keeps whatever text the field already has.
        auto st = conn.prepare(fmt::format(
            "UPDATE review_queue SET {0}=?1 WHERE id=?2 AND ({0} IS NULL OR TRIM({0})='')", column));
        if (!st) continue;
        st->bind(1, **value).bind(2, review_id);
        // The update also succeeds when it matches no row, so the change count tells whether the
        // field was really filled.
        if (st->run() && conn.changes() > 0) harvested = true;
    }
    return harvested;
}

}  // namespace

std::string_view reason_code(DeclineReason reason) {
    switch (reason) {
        case DeclineReason::ExactDuplicate: return ledger::reasons::kDeclineCodeExactDuplicate;
        case DeclineReason::LowerQuality: return ledger::reasons::kDeclineCodeLowerQuality;
        case DeclineReason::NotOpened: return ledger::reasons::kDeclineCodeNotOpened;
    }
    return ledger::reasons::kDeclineCodeLowerQuality;
}

std::string_view default_reason_text(DeclineReason reason) { return kReasonTexts[static_cast<int>(reason)]; }

file_guard::Guarded<file_guard::Proven> prove_source_file(const std::filesystem::path& file, uint64_t bytes,
                                                          std::string_view hash, file_guard::Act act) {
    // The file's own folder stands as the root it is opened from, as the user named it; the
    // name itself is taken as the file system spells it.
    const file_guard::Roots roots = file_guard::Roots::library_only(file.parent_path());
    return file_guard::prove_file_named(roots, file.filename(), bytes, hash, act, file.string());
}

// Only the part after the last slash is examined, so a dot in a folder name does not count:
// "/shoot.cr2/notes" is judged by "notes". The extension is lowercased first.
bool path_is_raw(std::string_view path) {
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto ext = core::file_extension(name);
    return ext && decode::is_raw_extension(false, core::ascii_lower(*ext));
}

void decline_with_merge(GoRun& run, catalog::Connection& conn, std::string_view source_path, std::string_view name,
                        std::optional<int64_t> kept_photo, std::optional<int64_t> kept_review, const metadata::FileMeta& meta,
                        DeclineReason reason, std::string_view reason_text, const DeclinedBytes& judged) {
    // A file met again in the same run raises the tally but is neither merged nor recorded twice.
    if (already_declined(run, conn, source_path)) {
        ++run.declined;
        return;
    }
    // Details go into a kept library photo through the metadata merge, which fills only its
    // empty fields and records where each came from; a held review file takes only its
    // empty descriptive fields.
    bool harvested = false;
    // The library photo takes precedence: a held review file receives details only when no kept
    // photo is given.
    if (kept_photo) {
        // What the merge fills is noted with the value it replaced, so that undoing this
        // import puts the kept photo's details back as well as its file.
        const origmeta::FieldValues before = origmeta::merge_field_values(conn, *kept_photo);
        const auto filled =
            merge_metadata_into(conn, *kept_photo, name, source_path, metadata::meta_sql_params(meta, name, source_path));
        harvested = !filled.empty();
        // The note is filed under the import's number, so without one the merge stands but is not
        // noted.
        if (harvested && run.batch_id)
            (void)origmeta::note_import_merge(conn, *run.batch_id, *kept_photo, filled, before,
                                              origmeta::merge_field_values(conn, *kept_photo));
    }
    else if (kept_review)
        harvested = merge_into_review(conn, *kept_review, meta);

    const std::string text = core::trim_white_space(reason_text).empty() ? std::string(default_reason_text(reason))
                                                                         : std::string(reason_text);
    const std::string_view code = reason_code(reason);
    // The insert below names reason_code, so in an older catalog it would fail without this step.
    decline::ensure_reason_code_column(conn);

    int64_t declined_id = 0;
    // Length and hash are stored together or both left null, so an unread file is not mistaken for
    // one of zero bytes.
    const bool judged_known = !judged.hash.empty();
    if (auto st = conn.prepare("INSERT INTO import_declined(run_id, source_path, reason, matched_photo_id, disposition, "
                               "harvested, reason_code, size, hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)")) {
        st->bind(1, run.batch_id).bind(2, source_path).bind(3, text).bind(4, kept_photo).bind(5, "left_in_place");
        st->bind(6, int64_t{harvested ? 1 : 0}).bind(7, code);
        if (judged_known) st->bind(8, static_cast<int64_t>(judged.bytes)).bind(9, judged.hash);
        else st->bind_null(8).bind_null(9);
        // The id stays 0 when the insert fails, which keeps the source off the list of files to
        // dispose of.
        if (st->run()) declined_id = conn.last_insert_rowid();
    }

    ledger::PhotoEvent ev;
    ev.kind = ledger::PhotoEventKind::Duplicate;
    ev.batch_id = run.batch_id;
    ev.from_path = std::string(source_path);
    ev.reason = fmt::format(ledger::reasons::kDuplicateDeclined, text, code);
    ledger::record_photo_event(conn, ev);

    // The user's own RAW file is never sent to the Trash by an import, whatever the mode.
    if (run.move && declined_id > 0 && !path_is_raw(source_path))
        run.declined_sources.push_back({kept_photo, std::string(source_path), declined_id, judged.hash, judged.bytes});
    if (kept_photo && harvested) run.details_merged_into_library = true;
    ++run.declined;
}

}  // namespace importer
