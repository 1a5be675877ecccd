/*
 * Copies a staged file into its dated library folder, catalogues it as a photo of its own, and
 * finds the photos or held files that already match a file by hash or by look. A recorded intent
 * spans the copying: it is begun before the file exists and completed in the transaction that
 * writes the photo row, so a copy whose row never lands can be taken back. A new photo joins the
 * shared look-alike index after that transaction, under the index's mutex. The three look-alike
 * searches share one walk over it and differ in how they treat a pair partner.
 */
#include "importer/copy_in.h"

#include <fmt/format.h>

#include <functional>
#include <system_error>
#include <vector>

#include "catalog/shared.h"
#include "core/text.h"
#include "core/utf8.h"
#include "library/placing.h"
#include "library/file_acts.h"
#include "library/filing.h"
#include "importer/first_analysis.h"
#include "library/folders.h"
#include "library/move_intent.h"
#include "library/own_file.h"
#include "importer/photo_row.h"
#include "imaging/phash.h"
#include "imaging/quality_tier.h"
#include "library/row_write.h"
#include "queue/stages.h"
#include "library/transfer.h"
#include "ledger/ledger.h"
#include "ledger/reasons.h"
#include "settings/settings.h"
#include "sorting/organize.h"
#include "core/paths.h"

namespace importer {

namespace fs = std::filesystem;

namespace {

// Partner tests stop after the first 32 look-alikes. From the 33rd on, the two look-alike searches
// take a candidate untested, and the sibling search ends without an answer.
constexpr std::size_t kTestedCandidates = 32;
constexpr int kNameAttempts = 8;
// Written into each intent and registered for the reversal at launch; both uses must agree, and
// changing the text would cut off intents an earlier run left in a catalogue.
constexpr std::string_view kRawCopyInKind = "raw_copy_in";

std::function<void(CopyInStep)>& step_observer() {
    static std::function<void(CopyInStep)> f;
    return f;
}
void reached(CopyInStep step) {
    if (const auto& f = step_observer()) f(step);
}
constexpr uint8_t kSiblingLikeness = 90;

// Parameter numbers and column positions drift apart, because is_video and raw_linked are the
// literal 0: has_thumb is the tenth column but ?9, original_abs_path the fifteenth but ?13. A new
// column needs its value at the same place in the list and a bind under its own number.
Status insert_copied_row(catalog::Connection& conn, const CopyIn& r, const std::string& rel_path,
                         const std::string& from_text, bool has_thumb) {
    static const metadata::FileMeta kNoMeta;
    const metadata::FileMeta& m = r.meta ? *r.meta : kNoMeta;
    auto st = conn.prepare(
        "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, source_path, is_video, "
        "has_thumb, batch_id, phash, folder_id, raw_linked, original_abs_path, gps_lat, gps_lon, camera_make, "
        "camera_model, lens_model, focal_len, focal_len_35, f_number, exposure_time, exposure_label, iso, flash_fired, "
        "orientation, gps_alt, tz_offset_min, subsec_ms, software, artist, copyright, color_space, bit_depth, "
        "meta_json, rating, keywords, label, title, description, phash_orientations) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
        "?7, ?8, 0, ?9, ?10, ?11, ?12, 0, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27, "
        "?28, ?29, ?30, ?31, ?32, ?33, ?34, ?35, ?36, ?37, ?38, ?39, ?40, ?41)");
    if (!st) return fail(st.error());
    st->bind(1, r.hash).bind(2, static_cast<int64_t>(r.size)).bind(3, m.taken_at).bind(4, int64_t{m.year});
    st->bind(5, int64_t{m.month}).bind(6, rel_path).bind(7, r.original_name).bind(8, from_text);
    st->bind(9, int64_t{has_thumb ? 1 : 0}).bind(10, r.batch_id).bind(12, r.folder_id);
    // The 64 bits are stored as a signed number, so a fingerprint with its top bit set is negative
    // in the table: all ones becomes -1. Without a fingerprint the column is null, not 0, as 0 is
    // a possible fingerprint too.
    if (r.phash) st->bind(11, static_cast<int64_t>(*r.phash));
    else st->bind_null(11);
    st->bind(13, from_text).bind(14, m.gps_lat).bind(15, m.gps_lon).bind(16, m.camera_make).bind(17, m.camera_model);
    st->bind(18, m.lens_model).bind(19, m.focal_len).bind(20, m.focal_len_35).bind(21, m.f_number);
    st->bind(22, m.exposure_time).bind(23, m.exposure_label).bind(24, m.iso).bind(25, m.flash_fired);
    st->bind(26, m.orientation).bind(27, m.gps_alt).bind(28, m.tz_offset_min).bind(29, m.subsec_ms);
    st->bind(30, m.software).bind(31, m.artist).bind(32, m.copyright).bind(33, m.color_space);
    st->bind(34, m.bit_depth).bind(35, m.meta_json).bind(36, m.rating.value_or(0)).bind(37, m.keywords);
    st->bind(38, m.label).bind(39, m.title).bind(40, m.description);
    if (r.phash && r.phash_orientations) st->bind_blob(41, phash::orientations_blob(*r.phash_orientations));
    else st->bind_null(41);
    return st->run();
}

// Hands each look-alike of the file's fingerprint at `min_likeness` (looked up by its eight
// orientation hashes, whichever of them won in each picture) to `visit`, saying
// whether it is among the first 32 (the ones worth a partner test), until `visit` says stop.
template <class Visit>
void walk_candidates(lookalike_index::LockedIndex& index, uint8_t min_likeness, const StagedFile& file, Visit visit) {
    queue::StageTimer timing(queue::Stage::CheckingLibrary);
    std::vector<lookalike_index::LookAlike> found;
    {
        // The mutex covers the lookup alone. The answers are held in a list of their own, so the
        // catalogue queries made by `visit` do not keep other threads waiting for the index; a
        // photo may leave the index before it is visited.
        std::lock_guard lock(index.mutex);
        found = lookalike_index::lookalikes_of(index.index, *file.phash, file.phash_orientations, min_likeness);
    }
    for (std::size_t i = 0; i < found.size(); ++i)
        if (!visit(found[i], i < kTestedCandidates)) return;
}

}  // namespace

void register_copy_in_recovery() { move_intent::register_launch_reversal(std::string(kRawCopyInKind)); }

void observe_copy_in_steps(std::function<void(CopyInStep)> observer) { step_observer() = std::move(observer); }

Result<int64_t> copy_in_as_photo(catalog::Connection& conn, const fs::path& library_root, const settings::Settings& s,
                                 const CopyIn& r) {
    static const metadata::FileMeta kNoMeta;
    const metadata::FileMeta& meta = r.meta ? *r.meta : kNoMeta;
    const library::FilingRoot root = library::picture_filing_root(library_root, s, r.original_name);
    auto folder = dated_filing_folder(conn, library_root, s, meta, root.root);
    if (!folder) return fail(folder.error());
    // The dated folder is made and held in one walk, and the copy is named and made through the
    // very folder held: a link put at its name once it is made never leads the RAW into the
    // folder it points at.
    auto into = library::hold_filing_folder(library_root, s, *folder);
    if (!into) return fail(fmt::format("create {:04}/{:02}: {}", meta.year, meta.month, into.error()));
    reached_placing_folder(*folder);
    // This text is for records and messages; a path that is not valid UTF-8 may lose bytes here,
    // so the reading and copying go by `r.from`.
    const std::string from_text = core::utf8_lossy(r.from.string());

    // The name and a token are recorded before the copy exists, and the copy is made under
    // the staging name and placed without replacing anything: a kill at any point leaves only
    // what the record names, which the next launch removes (the row never committed), so the
    // resumed import copies the file again under the same name. A name someone else holds
    // meanwhile is left alone and the next free one taken.
    fs::path destination;
    std::optional<own_file::Identity> placed;
    move_intent::Intent intent;
    for (int attempt = 0; attempt < kNameAttempts && !placed; ++attempt) {
        auto free = library::free_library_name(conn, library_root, *into, organize::safe_file_name(*folder, r.original_name));
        if (!free) return fail(fmt::format("could not copy the RAW into the library: {}", free.error()));
        destination = *free;
        // begin fills in the id and token, and these belong to one attempt: reusing the struct as
        // it stands would carry those of an intent already reversed into the next one.
        intent = move_intent::Intent{};
        intent.kind = std::string(kRawCopyInKind);
        intent.from_path = from_text;
        intent.to_path = library::rel_path_under(library_root, destination);
        intent.content_hash = r.hash;
        intent.size = r.size;
        if (auto begun = move_intent::begin(conn, intent); !begun)
            return fail(fmt::format("could not copy the RAW into the library: {}", begun.error()));
        const int64_t intent_id = intent.id;
        // The identity is noted in the intent from inside the copying, so the record can tell that
        // very file from another under the same name. Failing to note it is handed back to
        // copy_owned as an error.
        auto copied = own_file::copy_owned(r.from, *into, destination.filename().string(), intent.token, r.hash,
                                           [&](const own_file::Identity& who) -> Status {
                                               if (auto noted = move_intent::note_identity(conn, intent_id, who); !noted)
                                                   return noted;
                                               reached(CopyInStep::Staged);
                                               return {};
                                           });
        if (!copied) {
            (void)move_intent::reverse(conn, intent_id);
            // Only a name taken in the meantime is worth another try: its intent has just been
            // reversed, and the next round asks for a free name again. Eight taken in a row end in
            // the error after the loop.
            if (copied.error().kind == own_file::PlaceFailure::Taken) continue;
            // A source whose bytes are not the ones it was read as is told as such; any other
            // failure in the words of the system.
            if (auto now = library::hash_file(r.from); now && library::hash_hex(*now) != r.hash)
                return fail(fmt::format("the copy of this RAW did not match the source file byte for byte \u2014 "
                                        "nothing was catalogued and your file at {} was not touched",
                                        from_text));
            return fail(fmt::format("could not copy the RAW into the library: {}", copied.error().message));
        }
        intent.identity = *copied;
        placed = *copied;
    }
    if (!placed)
        return fail(fmt::format("could not copy the RAW into the library: every name tried for {} was taken",
                                r.original_name));
    // The row is to name the copy by its path: while that path no longer leads to the folder the
    // copy went into (renamed away meanwhile, the library itself moved aside, another folder or a
    // link put at its name), no row could find it there, so the copy is taken back, as the very
    // file made, through the folder it is in.
    if (!library::still_at_its_path(library_root, library::outside_folders(library_root, s), *folder, *into)) {
        const int removed = file_acts::remove_identified(into->fd(), into->path(), destination.filename().string(), *placed);
        // The intent goes only when the copy is gone. When removal fails it stays, and the next
        // launch acts on it, as the message says.
        if (removed == 0) (void)move_intent::reverse(conn, intent.id);
        return fail(fmt::format("the folder {} was moved or replaced while the RAW was being copied into it, so the "
                                "copy was {} and nothing was catalogued; your file at {} was not touched",
                                folder->string(),
                                removed == 0 ? "taken back" : "left where that folder went, for Orrerium to remove when it next starts",
                                from_text));
    }
    reached(CopyInStep::Placed);
    const std::string rel_path = library::rel_path_under(library_root, destination);
    // The thumbnail takes its name now, recorded; its row is written with the photo's.
    const std::optional<library::PlacedThumb> thumb =
        place_photo_thumbnail(conn, library_root, s, root.thumbs, r.hash, r.original_name, meta, r.thumbnail,
                              r.thumbnail_from_file, destination);
    // An absent thumbnail does not stop the import; the row just says 0. A placed one is a file
    // already, which no rollback removes, so give_up has to withdraw it.
    const bool has_thumb = thumb.has_value();

    queue::StageTimer writing(queue::Stage::WritingCatalog);
    // The run's own copy goes and the intent with it; a copy that cannot be taken away yet
    // keeps its intent, and the next launch removes it.
    const auto give_up = [&](const std::string& error) {
        if (thumb) library::withdraw_thumbnail(conn, file_guard::Roots::of(library_root, s), *thumb);
        const own_file::Recorded recorded{destination, intent.token, intent.identity, intent.content_hash};
        if (own_file::remove_own(recorded, own_file::inspect(recorded))) (void)move_intent::reverse(conn, intent.id);
        return fail(fmt::format("catalog insert failed: {}", error));
    };
    auto unit = library::begin_row(conn);
    if (!unit) return give_up(unit.error());
    if (auto inserted = insert_copied_row(conn, r, rel_path, from_text, has_thumb); !inserted) {
        // Rolled back before give_up, which writes to the catalogue itself: inside the open
        // transaction, its reversal of the intent would be rolled back along with the row.
        library::rollback_row(*unit);
        return give_up(inserted.error());
    }
    // Read at once, since the calls below may insert rows of their own on this connection and move
    // the value.
    const int64_t id = conn.last_insert_rowid();
    (void)library::replace_photo_metadata(conn, id, meta.rows);
    imaging::set_auto_quality_tier(conn, id, meta, r.original_name);
    (void)library::bump_counter(conn, "photos_ever_added", 1);
    ledger::PhotoEvent ev;
    ev.photo_id = id;
    ev.batch_id = r.batch_id;
    ev.hash = r.hash;
    ev.kind = ledger::PhotoEventKind::Imported;
    ev.from_path = from_text;
    ev.to_path = rel_path;
    ev.reason = ledger::reasons::kImportedRawCopied;
    ledger::record_photo_event(conn, ev);
    // Rows the caller needs to land with the photo. Failures of the metadata rows and the counter
    // above are dropped, but one here undoes the whole import and takes the copy back.
    if (r.with_row) {
        if (auto own = r.with_row(conn, id); !own) {
            library::rollback_row(*unit);
            return give_up(own.error());
        }
    }
    if (thumb)
        if (auto recorded = record_photo_thumbnail(conn, id, *thumb); !recorded) {
            library::rollback_row(*unit);
            return give_up(recorded.error());
        }
    // The intent must end in the same commit as the row. Ended earlier, a kill could leave a copy
    // no record names; ended later, the next launch could remove a file the catalogue already
    // lists.
    if (auto done = move_intent::complete(conn, intent.id); !done) {
        library::rollback_row(*unit);
        return give_up(done.error());
    }
    if (auto committed = library::commit_row(*unit); !committed) return give_up(committed.error());
    writing.finish();

    library::put_artifact(conn, id, "original_copy", rel_path, static_cast<int64_t>(r.size));
    return id;
}

Result<int64_t> import_as_own_photo(GoRun& run, catalog::Connection& conn, const StagedFile& file) {
    CopyIn request;
    request.from = file.path;
    request.hash = file.hash;
    request.phash = file.phash;
    request.phash_orientations = file.phash_orientations;
    request.size = file.bytes;
    request.original_name = file.name;
    request.folder_id = run.folder_id;
    request.batch_id = run.batch_id;
    request.meta = &file.meta;
    request.thumbnail = file.thumbnail;
    request.thumbnail_from_file = true;
    auto id = copy_in_as_photo(conn, run.library_root, run.settings, request);
    if (!id) return id;
    first_analysis(conn, run.library_root, run.settings, *id, file, run.routed);
    if (file.phash) {
        // Indexed only after the copy-in has succeeded, so a failed import leaves no id behind
        // that has no row. The photo goes in under one fingerprint: a search brings the
        // orientations of its own file.
        std::lock_guard lock(run.lookalikes->mutex);
        run.lookalikes->index.insert(*id, *file.phash);
    }
    return id;
}

// Looks for a file that still holds this content, first among the photos imported from this path,
// then among the queue's holds, at most 64 rows each. One proven file gives Present. Photos 5 and
// 9 with 5's file gone and 9's in place give Present; with both gone and no hold proven, Missing
// with 5, the lowest id; with no photo row and no proven hold, the default state.
SourceCopyState source_copy_state(catalog::Connection& conn, const file_guard::Roots& roots, std::string_view hash,
                                  std::string_view source_path) {
    std::optional<int64_t> first;
    if (auto st = conn.prepare("SELECT id FROM photos WHERE hash=?1 AND source_path=?2 ORDER BY id ASC LIMIT 64")) {
        st->bind(1, hash).bind(2, source_path);
        std::vector<int64_t> ids;
        for (;;) {
            auto row = st->step();
            if (!row || !*row) break;
            ids.push_back(st->column_int(0));
        }
        for (int64_t id : ids) {
            if (file_guard::prove_photo(conn, roots, id, file_guard::Act::Examine))
                return {SourceCopyState::Kind::Present, std::nullopt};
            if (!first) first = id;
        }
    }
    if (auto st = conn.prepare(
            "SELECT COALESCE(held_rel_path,''), raw_linked, size FROM review_queue WHERE hash=?1 AND source_path=?2 "
            "ORDER BY id ASC LIMIT 64")) {
        st->bind(1, hash).bind(2, source_path);
        for (;;) {
            auto row = st->step();
            if (!row || !*row) break;
            const std::string held = st->column_text(0);
            const auto trimmed = core::trim_white_space(held);
            const auto size = static_cast<uint64_t>(st->column_int(2));
            // A hold of the user's own file waits at the source itself.
            const bool at_source = st->column_int(1) != 0 || trimmed.empty();
            // A file at the source is proven by its full path, a held copy by its recorded path
            // and the roots. Either way the size and hash must match as well.
            const auto proven =
                at_source ? file_guard::prove_found(fs::path(std::string(source_path)), size, hash, file_guard::Act::Examine)
                          : file_guard::prove_file(roots, trimmed, size, hash, file_guard::Act::Examine);
            if (proven) return {SourceCopyState::Kind::Present, std::nullopt};
        }
    }
    if (first) return {SourceCopyState::Kind::Missing, first};
    return {};
}

std::optional<lookalike_index::LookAlike> lookalike_candidates(catalog::Connection& conn, lookalike_index::LockedIndex& index,
                                                         uint8_t min_likeness, const StagedFile& file, bool is_raw) {
    if (!file.phash) return std::nullopt;
    std::optional<lookalike_index::LookAlike> answer;
    // Partners among the first 32 are passed over: for partner, partner, other, the answer is the
    // third. Returning true from the visitor means go on, false means stop.
    walk_candidates(index, min_likeness, file, [&](const lookalike_index::LookAlike& c, bool tested) {
        if (tested && is_pair_partner(conn, c.id, file.name, file.meta, is_raw)) return true;
        answer = c;
        return false;
    });
    return answer;
}

std::vector<lookalike_index::LookAlike> lookalike_candidate_list(catalog::Connection& conn,
                                                                lookalike_index::LockedIndex& index,
                                                                uint8_t min_likeness, const StagedFile& file,
                                                                bool is_raw, std::size_t most) {
    std::vector<lookalike_index::LookAlike> out;
    // Zero has to be caught here, since the visitor adds before it compares and would hand back
    // one. With `most` 3 it stops right after the third is added.
    if (!file.phash || most == 0) return out;
    walk_candidates(index, min_likeness, file, [&](const lookalike_index::LookAlike& c, bool tested) {
        if (tested && is_pair_partner(conn, c.id, file.name, file.meta, is_raw)) return true;
        out.push_back(c);
        return out.size() < most;
    });
    return out;
}

std::optional<int64_t> pair_sibling_candidate(catalog::Connection& conn, lookalike_index::LockedIndex& index,
                                              const StagedFile& file, bool is_raw) {
    if (!file.phash) return std::nullopt;
    std::optional<int64_t> answer;
    walk_candidates(index, kSiblingLikeness, file, [&](const lookalike_index::LookAlike& c, bool tested) {
        // The search turns the test round: it wants a partner, so candidates that are not one are
        // passed over. Past the tested ones none can be confirmed, so the walk ends and the answer
        // stays empty.
        if (!tested) return false;
        if (!is_pair_partner(conn, c.id, file.name, file.meta, is_raw)) return true;
        answer = c.id;
        return false;
    });
    return answer;
}

}  // namespace importer
