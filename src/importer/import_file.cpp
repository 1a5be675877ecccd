#include "importer/import_file.h"

#include <fmt/format.h>

#include <system_error>
#include <vector>

#include "core/json.h"
#include "core/text.h"
#include "fullcopy/fullcopy.h"
#include "fullcopy/make.h"
#include "imaging/decode.h"
#include "importer/auto_recycle.h"
#include "importer/companions.h"
#include "importer/copy_in.h"
#include "importer/decline.h"
#include "metadata/file_meta.h"
#include "library/file_acts.h"
#include "library/file_guard.h"
#include "library/filing.h"
#include "importer/first_analysis.h"
#include "library/folders.h"
#include "importer/hold.h"
#include "imaging/pictures.h"
#include "importer/pair_helpers.h"
#include "importer/pair_resolve.h"
#include "importer/photo_row.h"
#include "importer/review.h"
#include "importer/recorded_placement.h"
#include "library/placing.h"
#include "library/row_write.h"
#include "library/thumbnails.h"
#include "library/transfer.h"
#include "ledger/ledger.h"
#include "ledger/reasons.h"
#include "journal/journal.h"

namespace importer {

namespace fs = std::filesystem;

namespace {

constexpr const char kNothingToDo[] =
    "Nothing to do: this exact file, from this exact place, is already in Orrerium. A Go that re-walks old ground "
    "never imports a second copy of it.";
constexpr const char kTwinDeclined[] =
    "Declined at Go: by the time this file was copied, Orrerium already held these exact bytes \u2014 a twin of it "
    "earlier in this same import. Identical bytes cannot be higher quality than themselves, so its metadata was "
    "harvested into the copy already held and nothing else was written.";
constexpr const char kRestored[] =
    "Restored: Orrerium already had this photograph \u2014 the same file, from the same place \u2014 but the copy in "
    "the library had gone missing. It was put back into the catalog entry that already named it and checked byte "
    "for byte, so its albums, tags, rating and everything else Orrerium had learned about it are still attached to "
    "it. Nothing was catalogued twice.";
constexpr const char kReplaced[] =
    "Imported as the best copy: this is the same photograph at higher quality, so it took the library's place and "
    "the copy held until now was superseded and recycled.";
constexpr const char kSwapNotMade[] =
    "Held for review: Orrerium imported this file but the swap it planned could not be proven safe at the last "
    "moment, so nothing was superseded and a person decides. Both files are safe.";
constexpr const char kRawDeclined[] =
    "Declined, and left exactly where it is: Orrerium already holds this photograph, so this RAW was not written "
    "into the library a second time \u2014 and a RAW is never sent to the Trash by an import, whichever way the "
    "Copy/Move toggle was set. Anything it carried that the kept copy lacked has been taken from it first.";
// A RAW read where it lies that the library did not take in as a photo says what happened.
constexpr const char kRawRecordedAsDuplicate[] =
    "Recorded, not imported: Orrerium already holds these exact bytes, so this RAW was noted as a duplicate where it "
    "lies and no second copy was written. Your own file has not been moved, changed, or written over.";
constexpr const char kRawHeldInPlace[] =
    "Held for review where it lies: this RAW looks like a photograph Orrerium already holds, so a person decides. "
    "Nothing was copied, and your own file has not been moved, changed, or written over.";
constexpr const char kRawAlreadyPresent[] =
    "Nothing to do: this exact RAW, from this exact place, is already in Orrerium. Your own file has not been moved, "
    "changed, or written over.";
constexpr const char kExactDuplicateReason[] =
    "Not imported: this is byte-for-byte the same file as one Orrerium already holds, so it carries nothing the "
    "kept copy does not have. No second copy was written.";
constexpr const char kNestedArchive[] =
    "an archive inside an archive \u2014 Orrerium does not open nested archives; extract it and import it on its own";
constexpr const char kEncryptedEntry[] = "password-protected \u2014 Orrerium does not read encrypted entries";

bool distinct_copy(const StagedFile& f) { return f.path.string() != f.source; }

// Only while it holds the bytes staged: anything else at its name stays for the run's own
// clean-up of its staging folder.
void remove_staged_copy(const StagedFile& f) {
    if (!distinct_copy(f)) return;
    (void)file_acts::remove_holding(f.path, f.hash);
}

// Whether the catalog holds the bytes as a photo or a held file; a failed query says no.
bool bytes_known(catalog::Connection& conn, std::string_view hash) {
    auto st = conn.prepare(
        "SELECT EXISTS(SELECT 1 FROM photos WHERE hash=?1) + EXISTS(SELECT 1 FROM review_queue WHERE hash=?1)");
    if (!st) return false;
    st->bind(1, hash);
    auto row = st->step();
    return row && *row && st->column_int(0) > 0;
}

std::string first_error(const core::Json& errors, std::string_view fallback) {
    if (!errors.empty() && errors[0].contains("error") && errors[0]["error"].is_string()) {
        std::string e = errors[0]["error"].get<std::string>();
        if (!e.empty()) return e;
    }
    return std::string(fallback);
}

// What every row that ends as a library photo records: the plan row names the photo and the
// photo carries the row's embedded-original mark. In a move run the source is listed for the
// Trash only when `own_bytes` says this very file's bytes became that photo: a file joined to
// another photo, archived beside it or standing in as its copy has no proof of its own there.
void settle_row_photo(GoRun& run, catalog::Connection& conn, int64_t row_id, int64_t photo_id, const StagedFile& file,
                      bool own_bytes) {
    link_plan_row_to_photo(conn, row_id, photo_id);
    carry_embedded_original(conn, row_id, photo_id);
    if (!own_bytes || !run.move) return;
    // The source waits for its send on the plan row itself, so that a run ending before its send
    // (however it ends) leaves a record of it in the catalog rather than in this run's memory.
    if (auto st = conn.prepare("UPDATE dup_plan_files SET source_waiting=1 WHERE id=?1")) {
        st->bind(1, row_id);
        (void)st->run();
    }
    run.moved_sources.push_back({photo_id, file.source, row_id, file.hash, file.bytes});
}

// The success bookkeeping of a row that produced or linked a photo.
RowOutcome finish_imported(GoRun& run, catalog::Connection& conn, int64_t row_id, const StagedFile& file,
                           int64_t photo_id, std::string_view done_text, bool own_bytes) {
    ++run.imported;
    settle_row_photo(run, conn, row_id, photo_id, file, own_bytes);
    if (path_is_raw(file.name)) (void)fullcopy::make_full_copy_for_photo(conn, run.library_root, run.settings, photo_id);
    std::string text = carry_companions(run, conn, photo_id, file.source, std::string(done_text));
    return RowOutcome::done(std::move(text), file.bytes);
}

// Whether the photo holds exactly these bytes; a failed query says no.
bool photo_holds_bytes(catalog::Connection& conn, int64_t photo_id, std::string_view hash) {
    auto st = conn.prepare("SELECT hash FROM photos WHERE id=?1");
    if (!st) return false;
    st->bind(1, photo_id);
    auto row = st->step();
    return row && *row && st->column_text(0) == hash;
}

// ---- the RAW road: the user's own file, read where it lies

PairContext pair_context(GoRun& run) {
    PairContext ctx;
    ctx.library_root = run.library_root;
    ctx.settings = run.settings;
    ctx.lookalikes = run.lookalikes.get();
    ctx.batch_id = run.batch_id;
    return ctx;
}

RowOutcome import_raw_at_source(GoRun& run, catalog::Connection& conn, int64_t row_id, const StagedFile& file) {
    core::Json errors = core::Json::array();
    std::optional<int64_t> photo;
    enum class Kept { Nothing, Present, Duplicate, Held } kept = Kept::Nothing;

    if (bytes_known(conn, file.hash)) {
        const auto state = source_copy_state(conn, file_guard::Roots::of(run.library_root, run.settings), file.hash, file.source);
        if (state.kind == SourceCopyState::Kind::Present) {
            kept = Kept::Present;
            // The same RAW again: a Quick-View Copy lost since its first import is made anew.
            // The lookup's statement ends first: the render records its temporary on a
            // connection of its own, and a read left open here would then keep this
            // connection on a snapshot older than that record, refusing the copy's row.
            std::optional<int64_t> id;
            if (auto st = conn.prepare("SELECT id FROM photos WHERE hash=?1 AND source_path=?2 ORDER BY id ASC LIMIT 1")) {
                st->bind(1, file.hash).bind(2, file.source);
                if (auto row = st->step(); row && *row) id = st->column_int(0);
            }
            if (id && !fullcopy::existing_full_copy(conn, run.library_root, run.settings, *id))
                (void)fullcopy::make_full_copy(conn, run.library_root, run.settings, *id, file.path, file.hash);
        } else {
            auto st = conn.prepare(
                "INSERT INTO duplicates(hash, size, original_name, source_path, archive_path, batch_id, raw_linked) "
                "VALUES (?1, ?2, ?3, ?4, ?4, ?5, 1)");
            Status inserted = st ? Status{} : Status(fail(st.error()));
            if (st) {
                st->bind(1, file.hash).bind(2, static_cast<int64_t>(file.bytes)).bind(3, file.name);
                st->bind(4, file.source).bind(5, run.batch_id);
                inserted = st->run();
            }
            if (!inserted) {
                note_file_error(errors, file.source, fmt::format("duplicate record failed: {}", inserted.error()));
            } else {
                kept = Kept::Duplicate;
                ledger::PhotoEvent ev;
                ev.hash = file.hash;
                ev.kind = ledger::PhotoEventKind::Duplicate;
                ev.batch_id = run.batch_id;
                ev.from_path = file.source;
                ev.to_path = file.source;
                ev.reason = ledger::reasons::kDuplicateKnownRaw;
                ledger::record_photo_event(conn, ev);
            }
        }
    } else if (auto like = lookalike_candidates(conn, *run.lookalikes, run.min_likeness, file, true)) {
        ReviewRow row;
        row.raw_linked = true;
        row.hash = file.hash;
        row.phash = file.phash ? static_cast<int64_t>(*file.phash) : 0;
        row.size = file.bytes;
        row.original_name = file.name;
        row.source_path = file.source;
        row.folder_id = run.folder_id;
        row.match_photo_id = like->id;
        row.likeness = like->likeness;
        row.width = file.width;
        row.height = file.height;
        row.meta = &file.meta;
        if (auto id = insert_review_row(conn, row); !id) {
            note_file_error(errors, file.source, fmt::format("review record failed: {}", id.error()));
        } else {
            kept = Kept::Held;
            ledger::PhotoEvent ev;
            ev.hash = file.hash;
            ev.kind = ledger::PhotoEventKind::Held;
            ev.batch_id = run.batch_id;
            ev.from_path = file.source;
            ev.to_path = file.source;
            ev.reason = fmt::format(ledger::reasons::kHeldLinkedRaw, like->likeness, like->id);
            ledger::record_photo_event(conn, ev);
        }
    } else {
        bool resolved = false;
        if (auto sibling = pair_sibling_candidate(conn, *run.lookalikes, file, true)) {
            FileTallies tallies;
            const auto pair = resolve_raw_jpeg_pair(conn, pair_context(run), file, *sibling, tallies, errors,
                                                    [&] { return import_as_own_photo(run, conn, file); });
            if (pair.outcome != PairResolution::Outcome::NotHandled) {
                resolved = true;
                photo = pair.photo_id;
                // A RAW that became a photo is imported; what its pair could not settle stays a
                // note on the pair, not a failure of the RAW.
                if (photo) errors = core::Json::array();
            }
        }
        if (!resolved) {
            auto id = import_as_own_photo(run, conn, file);
            if (id) photo = *id;
            else note_file_error(errors, file.source, id.error());
        }
    }

    if (!errors.empty()) return RowOutcome::failed(first_error(errors, "this RAW could not be catalogued"));
    if (photo) return finish_imported(run, conn, row_id, file, *photo, kImportedRawText, false);
    switch (kept) {
        case Kept::Duplicate: ++run.declined; return RowOutcome::declined(kRawRecordedAsDuplicate);
        case Kept::Held: ++run.held; return RowOutcome::done(kRawHeldInPlace, 0);
        case Kept::Present:
        case Kept::Nothing: break;
    }
    return RowOutcome::declined(kRawAlreadyPresent);
}

// ---- the restore of a vanished library copy

bool restore_into(GoRun& run, catalog::Connection& conn, int64_t row_id, const StagedFile& file, int64_t photo) {
    if (!distinct_copy(file) || file.at_source) return false;
    std::string rel_path;
    {
        auto st = conn.prepare("SELECT COALESCE(rel_path,''), raw_linked FROM photos WHERE id=?1");
        if (!st) return false;
        st->bind(1, photo);
        auto row = st->step();
        if (!row || !*row) return false;
        if (st->column_int(1) != 0) return false;
        rel_path = std::string(core::trim_white_space(st->column_text(0)));
    }
    if (rel_path.empty()) return false;
    const fs::path destination = run.library_root / rel_path;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(destination, ec)) || !destination.has_parent_path()) return false;
    // The staged copy goes back into the library only while it holds the bytes its hash was taken
    // of (its length and content): any other file at its name stays where it is, as it is.
    const fs::path staged = file.path;
    auto proven = file_guard::prove_file_named(file_guard::Roots::library_only(staged.parent_path()), staged.filename(),
                                               file.bytes, file.hash, file_guard::Act::Move);
    if (!proven) return false;
    if (!make_placing_folder(run.library_root, run.settings, destination.parent_path())) return false;
    // Recorded before the file moves: a kill before the row takes it back leaves only what
    // the next launch tells as this import's own.
    auto placement = RecordedPlacement::begin(conn, "import_restore", staged, rel_path, file.hash, file.bytes);
    if (!placement) return false;
    if (!proven->still_the_same()) {
        placement->reverse();
        return false;
    }
    if (!placement->place(staged, destination)) return false;
    // What now stands at the photo's place must hold those bytes (a copy to another drive, or a
    // change between the proof and the move): one that does not goes only as the very file this
    // placement put there. Whatever cannot be told now keeps its record, which the next launch
    // settles.
    const auto roots = file_guard::Roots::of(run.library_root, run.settings);
    if (auto placed = file_guard::prove_file(roots, rel_path, file.bytes, file.hash, file_guard::Act::Move); !placed) {
        if (placed.error().kind == file_guard::Refusal::Kind::Content ||
            placed.error().kind == file_guard::Refusal::Kind::Size)
            (void)placement->remove_placed(destination);
        return false;
    }
    // From here the file stands where its row says: the record has nothing left to settle,
    // however the rest goes.
    struct Settled {
        RecordedPlacement& placement;
        ~Settled() { (void)placement.complete(); }
    } settled{*placement};

    const library::FilingRoot root = library::filing_root(run.library_root, run.settings, file.name, file.is_video);
    // The photo keeps the thumbnail its row names while that still holds what the row records
    // (the bytes put back are the very content it was made of): a new one beside it would leave
    // the old one with no row. Otherwise a thumbnail takes its name now, recorded; its row is
    // written with the photo's.
    const bool kept_thumb = !file.is_video && library::shown_thumbnail(conn, roots, photo).has_value();
    const std::optional<library::PlacedThumb> thumb =
        file.is_video || kept_thumb
            ? std::nullopt
            : place_photo_thumbnail(conn, run.library_root, run.settings, root.thumbs, file.hash, file.name, file.meta,
                                    file.thumbnail, true, destination);
    const bool has_thumb = kept_thumb || thumb.has_value();
    const auto withdraw = [&] {
        if (thumb) library::withdraw_thumbnail(conn, file_guard::Roots::of(run.library_root, run.settings), *thumb);
        return false;
    };

    auto unit = library::begin_row(conn);
    if (!unit) return withdraw();
    // The copy put back holds the imported bytes again, whatever the lost one held.
    if (!file_guard::record_content(conn, photo, file.hash, file.bytes)) return withdraw();
    auto st = conn.prepare("UPDATE photos SET has_thumb=?2 WHERE id=?1");
    if (!st) return withdraw();
    st->bind(1, photo).bind(2, int64_t{has_thumb ? 1 : 0});
    if (!st->run()) return withdraw();
    if (thumb && !record_photo_thumbnail(conn, photo, *thumb)) return withdraw();
    ledger::PhotoEvent ev;
    ev.photo_id = photo;
    ev.hash = file.hash;
    ev.kind = ledger::PhotoEventKind::Restored;
    ev.from_path = file.source;
    ev.to_path = rel_path;
    ev.reason = ledger::reasons::kReimportedMissingCopy;
    ledger::record_photo_event(conn, ev);
    // The placement's record ends with the rows that take the file back: left open past their
    // commit, a kill would have the next launch take the file, which the row names and whose
    // bytes it records, for one no row names, and remove it with the run's staging copies.
    if (!placement->complete()) return withdraw();
    if (!library::commit_row(*unit)) return withdraw();

    library::put_artifact(conn, photo, "original_copy", rel_path, static_cast<int64_t>(file.bytes));
    if (file.phash) {
        std::lock_guard lock(run.lookalikes->mutex);
        run.lookalikes->index.insert(photo, *file.phash);
    }
    ++run.imported;
    settle_row_photo(run, conn, row_id, photo, file, false);
    return true;
}

// ---- the decisions of the plan

std::optional<int64_t> steward_of_meta_plan(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const auto parsed = core::Json::parse(*text, nullptr, false);
    if (!parsed.is_object()) return std::nullopt;
    const auto it = parsed.find("steward_photo_id");
    if (it == parsed.end()) return std::nullopt;
    if (it->is_number_integer()) return it->get<int64_t>();
    if (it->is_number_unsigned() && it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
        return static_cast<int64_t>(it->get<uint64_t>());
    return std::nullopt;
}

RowOutcome decline_at_go(GoRun& run, catalog::Connection& conn, const GoPlanRow& row, const RowSource& where) {
    // A library photo's own file under another name is no declined copy: listed as one, it would
    // carry a reason that does not hold, and "Import anyway" or "Send the rest to the Trash"
    // would act on the photo's only file. It stays where it is, with the scan's sentence.
    if (row.refusal == kOwnFileLeftInPlace) return RowOutcome::declined(row.refusal);
    metadata::FileMeta meta;
    if (where.staged_path) meta = metadata::read_metadata(*where.staged_path, fs::path(where.source));
    else if (row.action == "decline_harvest") return RowOutcome::refused(kUnreadableHarvestRefusal);

    std::optional<int64_t> kept_photo = row.steward_photo_id;
    if (!kept_photo) kept_photo = steward_of_meta_plan(row.meta_plan_json);
    std::optional<int64_t> kept_review;
    if (!kept_photo && row.hash) kept_review = held_review_id_for_hash(conn, *row.hash);

    DeclineReason reason = DeclineReason::LowerQuality;
    if (row.refusal == kExactDuplicateReason) reason = DeclineReason::ExactDuplicate;
    else if (row.refusal == kNestedArchive || row.refusal == kEncryptedEntry) reason = DeclineReason::NotOpened;
    // What the scan read when it judged the file is what the decline records: the file goes
    // later only while it still holds those bytes.
    DeclinedBytes judged;
    if (row.hash && !row.hash->empty() && row.bytes >= 0) judged = {*row.hash, static_cast<uint64_t>(row.bytes)};
    decline_with_merge(run, conn, where.source, where.name, kept_photo, kept_review, meta, reason, row.refusal, judged);
    return RowOutcome::declined(path_is_raw(where.source) ? kRawDeclined : row.refusal);
}

// What an undo entry holds: its items, and the photos among them it would bring back (none
// when they cannot be counted).
struct Journalled {
    int64_t items = 0, photos = 0;
};
Journalled journalled(catalog::Connection& conn, int64_t entry) {
    auto st = conn.prepare(
        "SELECT COUNT(*), COALESCE(SUM(json_extract(row_json, '$.kind')='photo'), 0) FROM undo_items WHERE "
        "journal_id=?1");
    if (!st) return {1, 0};
    st->bind(1, entry);
    auto row = st->step();
    if (!row || !*row) return {1, 0};
    return {st->column_int(0), st->column_int(1)};
}

RowOutcome replace_at_go(GoRun& run, catalog::Connection& conn, const GoPlanRow& row, const StagedFile& file) {
    auto review = hold_for_review(conn, run, file, row.steward_photo_id);
    if (!review) return RowOutcome::failed(review.error());
    // The library photo a better copy replaces goes to the Trash journalled, as the keep
    // review's swaps are, so that Undo brings it back; the swaps of one import share one
    // entry. An entry opened for a swap not made is taken back, and the undo the user had is
    // offered again.
    const journal::OfferedEntries older = journal::offered_entries(conn);
    const std::optional<int64_t> entry = journal::open_plan_journal(conn, "apply_keep_review", std::nullopt);
    // The swap proves itself at the last moment by the same keep rule the review uses; only a
    // swap made counts as the replacement, anything else leaves the file held for a person.
    auto swapped = review::swap_held_into_library(conn, run.library_root, run.settings, *run.lookalikes, "smart",
                                                  *review, entry, "auto-import");
    if (entry) {
        const Journalled held = journalled(conn, *entry);
        if (held.items == 0)
            journal::withdraw_entry(conn, *entry, older);
        else
            journal::close_journal_entry(conn, *entry,
                                         fmt::format("Replaced {} library photo{} by a better copy during an import",
                                                     held.photos, held.photos == 1 ? "" : "s"));
    }
    if (swapped && *swapped == KeepAnswer::Swapped) {
        ++run.replaced;
        // The swap files the held file as a new photo under this source; the newest photo of
        // the source is that one.
        if (const auto photo = latest_photo_for_source(conn, file.source))
            settle_row_photo(run, conn, row.id, *photo, file, photo_holds_bytes(conn, *photo, file.hash));
        return RowOutcome::done(kReplaced, file.bytes);
    }
    ++run.held;
    return RowOutcome::done(kSwapNotMade, file.bytes);
}

}  // namespace

void link_plan_row_to_photo(catalog::Connection& conn, int64_t row_id, int64_t photo_id) {
    auto st = conn.prepare("UPDATE dup_plan_files SET photo_id=?2 WHERE id=?1");
    if (!st) return;
    st->bind(1, row_id).bind(2, photo_id);
    (void)st->run();
}

void carry_embedded_original(catalog::Connection& conn, int64_t row_id, int64_t photo_id) {
    auto st = conn.prepare("SELECT has_embedded_original FROM dup_plan_files WHERE id=?1");
    if (!st) return;
    st->bind(1, row_id);
    auto row = st->step();
    if (!row || !*row || st->is_null(0) || st->column_int(0) == 0) return;
    auto up = conn.prepare("UPDATE photos SET has_embedded_original=1 WHERE id=?1");
    if (!up) return;
    up->bind(1, photo_id);
    (void)up->run();
}

std::optional<int64_t> latest_photo_for_source(catalog::Connection& conn, std::string_view source_path) {
    auto st = conn.prepare("SELECT id FROM photos WHERE source_path=?1 ORDER BY id DESC LIMIT 1");
    if (!st) return std::nullopt;
    st->bind(1, source_path);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return st->column_int(0);
}

std::optional<int64_t> held_review_id_for_hash(catalog::Connection& conn, std::string_view hash) {
    auto st = conn.prepare("SELECT id FROM review_queue WHERE hash=?1 ORDER BY id ASC LIMIT 1");
    if (!st) return std::nullopt;
    st->bind(1, hash);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return st->column_int(0);
}

Result<int64_t> import_staged_as_photo(GoRun& run, catalog::Connection& conn, const StagedFile& file) {
    InsertPhoto request;
    request.library_root = run.library_root;
    request.settings = run.settings;
    request.file = file.path;
    request.hash = file.hash;
    if (file.phash) request.phash = static_cast<int64_t>(*file.phash);
    request.phash_orientations = file.phash_orientations;
    request.size = file.bytes;
    request.original_name = file.name;
    request.source_path = file.source;
    request.is_video = file.is_video;
    request.batch_id = run.batch_id;
    request.folder_id = run.folder_id;
    request.meta = file.meta;
    request.thumbnail = file.thumbnail;
    request.thumbnail_from_file = true;
    auto id = insert_photo(conn, request);
    if (!id) return id;
    first_analysis(conn, run.library_root, run.settings, *id, file, run.routed);
    if (file.phash) {
        std::lock_guard lock(run.lookalikes->mutex);
        run.lookalikes->index.insert(*id, *file.phash);
    }
    return id;
}

std::optional<RowOutcome> resolve_known_bytes(GoRun& run, catalog::Connection& conn, int64_t row_id,
                                              const StagedFile& file) {
    if (!bytes_known(conn, file.hash)) return std::nullopt;
    const auto state = source_copy_state(conn, file_guard::Roots::of(run.library_root, run.settings), file.hash, file.source);
    if (state.kind == SourceCopyState::Kind::Present) {
        remove_staged_copy(file);
        return RowOutcome::declined(kNothingToDo);
    }
    std::optional<int64_t> kept_photo, kept_review;
    const auto holder = photos_with_hash(conn, file_guard::Roots::of(run.library_root, run.settings), file.hash);
    if (const auto* present = std::get_if<PresentCopy>(&holder)) {
        kept_photo = present->id;
    } else if (std::holds_alternative<LookupFailed>(holder)) {
        kept_review = held_review_id_for_hash(conn, file.hash);
    } else {
        if (state.kind == SourceCopyState::Kind::Missing && state.missing_photo &&
            restore_into(run, conn, row_id, file, *state.missing_photo))
            return RowOutcome::done(kRestored, file.bytes);
        return std::nullopt;
    }
    remove_staged_copy(file);
    decline_with_merge(run, conn, file.source, file.name, kept_photo, kept_review, file.meta,
                       DeclineReason::ExactDuplicate, kExactDuplicateReason, DeclinedBytes{file.hash, file.bytes});
    return RowOutcome::declined(kTwinDeclined);
}

RowOutcome import_file(GoRun& run, catalog::Connection& conn, int64_t row_id, const StagedFile& file,
                       std::string_view done_text) {
    if (file.at_source) return import_raw_at_source(run, conn, row_id, file);
    // A RAW or camera JPEG whose partner of the same shutter press is already a photo is
    // joined to it rather than catalogued as a second photograph.
    const bool is_raw = path_is_raw(file.name);
    if (auto sibling = pair_sibling_candidate(conn, *run.lookalikes, file, is_raw)) {
        FileTallies tallies;
        core::Json errors = core::Json::array();
        const auto pair = resolve_raw_jpeg_pair(conn, pair_context(run), file, *sibling, tallies, errors,
                                                [&] { return import_staged_as_photo(run, conn, file); });
        if (pair.outcome == PairResolution::Outcome::OwnImportFailed) {
            remove_staged_copy(file);
            return RowOutcome::failed(first_error(errors, "this file could not be placed"));
        }
        // Only a photo made of this file's own bytes lets a move run send its source away;
        // the sibling's photo proves nothing about this file.
        if (pair.outcome == PairResolution::Outcome::Handled)
            return finish_imported(run, conn, row_id, file, pair.photo_id.value_or(*sibling),
                                   pair.joined ? std::string_view(kJoinedPairText) : done_text,
                                   pair.photo_id.has_value());
    }
    auto id = import_staged_as_photo(run, conn, file);
    if (!id) {
        remove_staged_copy(file);
        return RowOutcome::failed(id.error().empty() ? "this file could not be placed" : id.error());
    }
    auto_recycle_on_arrival(run, conn, *id);
    return finish_imported(run, conn, row_id, file, *id, done_text, true);
}

RowOutcome go_row(GoRun& run, catalog::Connection& conn, const GoPlanRow& row, std::optional<PrepareOutcome> prepared) {
    if (run.archive_source) run.handled_rows.push_back(row.id);
    auto where = resolve_row_source(run, row.id, row.name, row.source_path);
    if (!where) return RowOutcome::refused(where.error());

    const std::string& action = row.action;
    if (action == "undecided") return RowOutcome::refused(kUndecidedRefusal);
    if (action == "decline_skip" || action == "decline_harvest") return decline_at_go(run, conn, row, *where);
    if (action != "import_new" && action != "hold_review" && action != "import_replace")
        return RowOutcome::refused(kNoMeaningRefusal);

    if (!prepared || prepared->kind == PrepareOutcome::Kind::NotPrepared)
        prepared = prepare_staged_file(run, row.hash, where->source, where->name, where->staged_path);
    if (prepared->kind == PrepareOutcome::Kind::Refused) return RowOutcome::refused(prepared->sentence);
    if (prepared->kind != PrepareOutcome::Kind::Prepared || !prepared->file)
        return RowOutcome::failed(prepared->sentence);
    const StagedFile& file = *prepared->file;

    if (auto known = resolve_known_bytes(run, conn, row.id, file)) return std::move(*known);
    if (action == "import_new" || file.at_source)
        return import_file(run, conn, row.id, file, file.at_source ? kImportedRawText : kImportedText);
    if (action == "hold_review") {
        auto held = hold_for_review(conn, run, file, row.steward_photo_id);
        if (!held) return RowOutcome::failed(held.error());
        ++run.held;
        return RowOutcome::done(kHeldText, file.bytes);
    }
    return replace_at_go(run, conn, row, file);
}

}  // namespace importer
