#include "recycle/mass_run.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <span>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "catalog/photo_rows.h"
#include "core/text.h"
#include "imaging/thumbs.h"
#include "jobs/executor.h"
#include "library/act_owner.h"
#include "library/file_acts.h"
#include "library/file_guard.h"
#include "library/folders.h"
#include "library/kept_copy.h"
#include "library/move_intent.h"
#include "library/own_file.h"
#include "library/content_proofs.h"
#include "library/derived_copies.h"
#include "library/parking.h"
#include "library/proof_again.h"
#include "library/protected_copy.h"
#include "library/row_write.h"
#include "library/send_record.h"
#include "ledger/ledger.h"
#include "ledger/reasons.h"
#include "metamerge/metamerge.h"
#include "metadata/item_file.h"
#include "recycle/remove_item.h"
#include "settings/folders.h"
#include "recycle/row_proof.h"
#include "recycle/sent_record.h"
#include "journal/journal.h"
#include "journal/snapshot.h"
#include "undo/restore_rows.h"

namespace recycle {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kProgressEvery = 25;

std::function<void(BatchStep)>& batch_observer() {
    static std::function<void(BatchStep)> observer;
    return observer;
}

void observed(BatchStep step) {
    if (batch_observer()) batch_observer()(step);
}

uint64_t sat_add(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Nothing stands at the place any more, in a folder that is there and answers.
bool gone(const fs::path& p) { return kept_copy::look_at(p) == kept_copy::Standing::Gone; }

// The same for a derived copy, which the program makes again from the photo: inside the
// library a missing folder on the way (a cache folder cleared by hand) means the copy is gone
// too. Never for a file that holds the user's bytes: a missing folder there may be a drive or
// a folder away for a moment, and its file cannot be checked until it is back.
bool derived_copy_gone(const MassRun& run, const fs::path& p) {
    return kept_copy::look_at(p, run.root) == kept_copy::Standing::Gone;
}

std::string path_key(const fs::path& p) { return p.lexically_normal().string(); }


void add_counter(catalog::Connection& conn, const char* key, int64_t amount) {
    if (amount == 0) return;
    if (auto st = conn.prepare("UPDATE counters SET value = value + ?1 WHERE key = ?2")) {
        st->bind(1, amount).bind(2, key);
        (void)st->run();
    }
}

void report_outcome(MassRun& run, uint64_t done, core::Json extra = core::Json::object()) {
    if (!run.report) return;
    core::Json detail = run.outcome.to_value();
    for (auto it = extra.begin(); it != extra.end(); ++it) detail[it.key()] = it.value();
    run.report(done, run.total_now(), std::move(detail));
}

struct Words {
    const char* verb;
    const char* note;
    ledger::PhotoEventKind kind;
};

Words disposal_words(const MassRun& run) {
    if (run.permanent)
        return {ledger::reasons::kMassVerbPurged, ledger::reasons::kMassNotePurged, ledger::PhotoEventKind::Purged};
    return {ledger::reasons::kMassVerbRecycled,
            run.staging ? ledger::reasons::kMassNoteStaged : ledger::reasons::kMassNoteSentToBin,
            ledger::PhotoEventKind::Recycled};
}

std::optional<std::pair<std::string, std::string>> two_texts(catalog::Connection& conn, const char* sql, int64_t id) {
    auto st = conn.prepare(sql);
    if (!st) return std::nullopt;
    st->bind(1, id);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return std::make_pair(st->column_text(0), st->column_text(1));
}

namespace {

// The hash of the bytes the meme scan read of a candidate it found, which the file is proven by
// before it goes; none (with the sentence recorded) for a candidate found before scans kept it:
// nothing proves the file there is the one the scan judged, so it stays with its row.
std::optional<std::string> candidate_hash(MassRun& run, const ResolvedItem& item, int64_t candidate_id) {
    auto texts = two_texts(run.conn, "SELECT COALESCE(hash,''), COALESCE(path,'') FROM meme_candidates WHERE id=?1",
                           candidate_id);
    if (texts && !texts->first.empty()) return texts->first;
    const std::string shown = texts ? texts->second : item.files.empty() ? std::string() : item.files[0].path.string();
    run.outcome.record_failure(fmt::format("{} was not recycled: the meme scan that found it kept no record of its "
                                           "content, so Orrerium cannot tell it is still the picture the scan judged. "
                                           "Scan its folder again.",
                                           shown));
    return std::nullopt;
}

}  // namespace

void record_item_event(MassRun& run, const ResolvedItem& item) {
    const Words w = disposal_words(run);
    ledger::PhotoEvent ev;
    ev.kind = w.kind;
    ev.job_id = run.job_id;
    const auto set_texts = [&](const std::string& hash, const std::string& from) {
        if (!hash.empty()) ev.hash = hash;
        if (!from.empty()) ev.from_path = from;
    };
    const bool write = std::visit(
        [&](const auto& t) -> bool {
            using T = std::remove_cvref_t<decltype(t)>;
            if constexpr (std::is_same_v<T, LibraryPhotoTarget>) {
                ev.photo_id = t.photo_id;
                ev.hash = t.hash;
                // Written even when the path cannot be read: the photo itself is known.
                if (auto st = run.conn.prepare("SELECT COALESCE(rel_path,'') FROM photos WHERE id=?1")) {
                    st->bind(1, t.photo_id);
                    if (auto row = st->step(); row && *row && !st->column_text(0).empty())
                        ev.from_path = st->column_text(0);
                }
                ev.reason = run.photo_reason ? std::string(item.linked > 0 && run.linked_photo_reason
                                                               ? run.linked_photo_reason
                                                               : run.photo_reason)
                                             : fmt::format(ledger::reasons::kMassPhoto, w.verb, run.action_name, w.note);
                return true;
            } else if constexpr (std::is_same_v<T, ArchivedDuplicateTarget> ||
                                 std::is_same_v<T, GroupMemberDuplicateTarget>) {
                const std::optional<int64_t> id = t.duplicate_id;
                if (!id) return false;
                auto texts = two_texts(run.conn,
                                       "SELECT COALESCE(hash,''), COALESCE(archive_path,'') FROM duplicates WHERE id=?1",
                                       *id);
                if (!texts) return false;
                set_texts(texts->first, texts->second);
                ev.reason = run.duplicate_reason
                                ? std::string(run.duplicate_reason)
                                : fmt::format(ledger::reasons::kMassArchivedDuplicate, w.verb, run.action_name, w.note);
                return true;
            } else if constexpr (std::is_same_v<T, HeldReviewTarget>) {
                auto texts = two_texts(
                    run.conn, "SELECT COALESCE(hash,''), COALESCE(held_rel_path,'') FROM review_queue WHERE id=?1",
                    t.review_id);
                if (!texts) return false;
                set_texts(texts->first, texts->second);
                ev.reason = fmt::format(ledger::reasons::kMassHeldCandidate, w.verb, run.action_name, w.note);
                return true;
            } else if constexpr (std::is_same_v<T, MemeCandidateTarget>) {
                auto texts =
                    two_texts(run.conn, "SELECT '', COALESCE(path,'') FROM meme_candidates WHERE id=?1", t.candidate_id);
                if (!texts) return false;
                set_texts({}, texts->second);
                ev.reason = fmt::format(ledger::reasons::kMassMemeCandidate, w.verb, run.action_name, w.note);
                return true;
            } else {
                return false;  // orphan files and group resolutions leave no event
            }
        },
        item.target);
    if (write && run.events_name_entry && run.entry) {
        ev.ref_table = ledger::kRefUndoJournal;
        ev.ref_id = *run.entry;
    }
    if (write) ledger::record_photo_event(run.conn, ev);
}

// A library photo is a duplicate removed only when it goes beside the copy its set keeps (its
// `keep`): the photos of an undone import, a folder or flagged memes are not duplicates.
bool counts_as_duplicate_removed(const ResolvedItem& item) {
    return std::holds_alternative<ArchivedDuplicateTarget>(item.target) ||
           (std::holds_alternative<LibraryPhotoTarget>(item.target) && item.keep.has_value()) ||
           std::holds_alternative<GroupMemberDuplicateTarget>(item.target);
}

// What the item's source (a library photo, or an archived duplicate) knows, read while its rows
// and file are still there: it goes into the kept photo in the step that takes the source's rows
// away (`merge_with_rows`), so a batch cut short before it committed leaves the kept photo's
// fields as they were, and one killed after it leaves them merged, whatever the launch then
// finishes of the sends.
std::optional<metamerge::MergeDonor> donor_of(MassRun& run, const ResolvedItem& item) {
    if (!item.merge) return std::nullopt;
    if (auto* photo = std::get_if<MergeFromPhoto>(&item.merge->source))
        return metamerge::read_target_fields(run.conn, photo->photo_id);
    return metadata::locate_item_file(run.conn, removal_roots(run.root, run.settings),
                                      std::get<MergeFromDuplicate>(item.merge->source).duplicate_id);
}

// In the item's own savepoint, after its undo items: the merge records the kept photo's fields as
// they were among them, so the copy's rows given back (the Trash refused its file, now or at the
// launch) take the merge back with them, and the undo puts the fields back as they were. A merge
// that fails changes nothing of the kept photo and keeps nothing of itself; the copy still goes.
void merge_with_rows(MassRun& run, const ResolvedItem& item, const metamerge::MergeDonor& donor) {
    auto inner = catalog::Savepoint::begin(run.conn);
    Result<std::vector<std::string>> merged = inner ? metamerge::merge_fields(run.conn, item.merge->kept_photo_id, donor, run.entry)
                                                    : Result<std::vector<std::string>>(fail(std::move(inner.error())));
    if (merged && inner)
        if (auto kept = inner->release(); !kept) merged = fail(std::move(kept.error()));
    if (!merged)
        run.outcome.record_failure(fmt::format("a copy's details could not be merged into the copy being kept ({}); "
                                               "undoing this action brings the copy back",
                                               merged.error()));
}

bool photo_stands(catalog::Connection& conn, int64_t photo_id) {
    return conn.query_int(fmt::format("SELECT 1 FROM photos WHERE id={}", photo_id)).value_or(std::nullopt).has_value();
}

// The highest seq of the entry's undo items; -1 for none (the first item is seq 0), or when
// it cannot be read.
int64_t last_undo_seq(catalog::Connection& conn, int64_t entry) {
    auto st = conn.prepare("SELECT COALESCE(MAX(seq), -1) FROM undo_items WHERE journal_id=?1");
    if (!st) return -1;
    st->bind(1, entry);
    auto row = st->step();
    return row && *row ? st->column_int(0) : -1;
}

// The undo items one item wrote, seq in (after, last].
struct UndoSpan {
    int64_t after = 0;
    int64_t last = 0;
};

// What giving an item its rows back needs of the run, or of the launch that settles it.
struct RowsBack {
    catalog::Connection& conn;
    const fs::path& root;
    const settings::Settings* settings = nullptr;
    lookalike_index::LockedIndex* lookalikes = nullptr;
    std::optional<int64_t> job_id;
};

// The rows of a photo's derived copies that an older catalog wrote without their content, put
// back as they were once the photo's rows are: an undo's bring-back leaves such a copy without
// its row (nothing proves the file at its place is that copy), but a photo that never left the
// library has its rows as they were, and its copy (which nothing can prove, so nothing removes)
// stays named by them rather than by nothing. A row of that tier written meanwhile (a thumbnail
// made again from the photo) stays as it is.
Status keep_unproven_copy_rows(catalog::Connection& conn, int64_t photo_id, const journal::PhotoSnapshot& p) {
    const core::Json* recorded = nullptr;
    if (p.rows)
        if (const auto found = p.rows->value.find("artifacts"); found != p.rows->value.end() && found->is_array())
            recorded = &*found;
    for (const auto& a : p.artifacts) {
        if (a.tier == "original_copy" || (a.content_hash && !a.content_hash->empty()) ||
            core::trim_white_space(a.rel_path).empty())
            continue;
        core::Json record{{"tier", a.tier}, {"rel_path", a.rel_path}, {"bytes", a.bytes}};
        if (recorded)
            for (const auto& r : *recorded)
                if (r.is_object() && r.value("tier", std::string()) == a.tier) record = r;
        record.erase("id");  // another row may hold that number by now
        auto put = catalog::insert_recorded_row(conn, "artifacts", record, core::Json{{"photo_id", photo_id}});
        if (!put) return fail(std::move(put.error()));
    }
    return {};
}

// Gives an item whose file stayed in the library its rows back from the undo items it wrote,
// and takes those items (and its recorded sends) out of the entry, all in one transaction:
// the entry then holds only what left. Fails, changing nothing, when the rows cannot all come
// back.
Status give_rows_back(const RowsBack& run, int64_t entry, UndoSpan span, std::optional<int64_t> sends_item,
                      bool counted_duplicate) {
    if (span.last <= span.after) return fail(std::string("no record of its rows was kept"));
    settings::Settings defaults;
    defaults.library_root = run.root.string();
    const settings::Settings& settings = run.settings ? *run.settings : defaults;
    if (auto began = run.conn.exec("BEGIN IMMEDIATE"); !began) return began;
    const auto abandon = [&](std::string why) -> Status {
        (void)run.conn.exec("ROLLBACK");
        return fail(std::move(why));
    };
    struct Written {
        int64_t id = 0;
        std::string row_json;
        std::optional<std::string> file;
    };
    std::vector<Written> written;
    // Photos that came back, to get a thumbnail once their rows have committed.
    std::vector<int64_t> thumbs;
    {
        auto st = run.conn.prepare(
            "SELECT id, row_json, file_real_path FROM undo_items WHERE journal_id=?1 AND seq>?2 AND seq<=?3 ORDER BY "
            "seq");
        if (!st) return abandon(st.error());
        st->bind(1, entry).bind(2, span.after).bind(3, span.last);
        for (;;) {
            auto row = st->step();
            if (!row) return abandon(row.error());
            if (!*row) break;
            written.push_back({st->column_int(0), st->column_text(1), st->column_opt_text(2)});
        }
    }
    for (const auto& w : written) {
        auto snapshot = journal::read_row_json(w.row_json);
        if (!snapshot) return abandon(snapshot.error());
        // The merge of a copy that stayed is taken back from the photo kept, while there is one:
        // a kept photo gone since has no fields left to put back, and the copy still gets its rows.
        if (const auto* merge = std::get_if<journal::RowSnapshot::MetaMerge>(&snapshot->value)) {
            auto there = run.conn.prepare("SELECT 1 FROM photos WHERE id=?1");
            if (!there) return abandon(there.error());
            there->bind(1, merge->photo_id);
            auto found = there->step();
            if (!found) return abandon(found.error());
            if (!*found) continue;
        }
        undo::RestoreItem item;
        item.snapshot = std::move(*snapshot);
        if (w.file) item.file_path = std::filesystem::path(*w.file);
        item.item_id = w.id;
        item.ready = true;
        auto back = undo::restore_item_rows(item, run.conn, run.root, settings, run.lookalikes);
        if (!back) return abandon(back.error());
        if (*back && undo::brings_back_a_photo(item.snapshot)) thumbs.push_back(**back);
        if (const auto* photo = std::get_if<journal::PhotoSnapshot>(&item.snapshot.value); photo && *back)
            if (auto kept = keep_unproven_copy_rows(run.conn, **back, *photo); !kept) return abandon(kept.error());
        // Later items of the same removal (a photo's side files) find the rows this one
        // brought back by this id, as they do in an undo: marked restored with it.
        if (auto mark = run.conn.prepare("UPDATE undo_items SET restored_new_id=?2, restored=1 WHERE id=?1")) {
            mark->bind(1, w.id).bind(2, *back);
            if (auto ran = mark->run(); !ran) return abandon(ran.error());
        } else {
            return abandon(mark.error());
        }
        if (std::holds_alternative<journal::PhotoSnapshot>(item.snapshot.value) && *back) {
            ledger::PhotoEvent ev;
            ev.kind = ledger::PhotoEventKind::Restored;
            ev.photo_id = *back;
            ev.job_id = run.job_id;
            ev.hash = std::get<journal::PhotoSnapshot>(item.snapshot.value).hash;
            ev.reason = "the Trash did not take its file, so the photo stays in the library";
            ledger::record_photo_event(run.conn, ev);
        }
    }
    if (auto drop = run.conn.prepare("DELETE FROM undo_items WHERE journal_id=?1 AND seq>?2 AND seq<=?3")) {
        drop->bind(1, entry).bind(2, span.after).bind(3, span.last);
        if (auto ran = drop->run(); !ran) return abandon(ran.error());
    } else {
        return abandon(drop.error());
    }
    if (sends_item)
        if (auto ran = send_record::drop_item(run.conn, *sends_item); !ran) return abandon(ran.error());
    // The duplicate its removal counted stayed: the count follows its rows in this step.
    if (counted_duplicate) {
        auto lower = run.conn.prepare(
            "UPDATE counters SET value = MAX(value - 1, 0) WHERE key = 'duplicates_ever_removed'");
        if (!lower) return abandon(lower.error());
        if (auto ran = lower->run(); !ran) return abandon(ran.error());
    }
    if (auto committed = run.conn.exec("COMMIT"); !committed) return abandon(committed.error());
    undo::make_missing_thumbnails(run.conn, run.root, settings, thumbs);
    return {};
}

// Takes an item whose files all stayed out of the entry (its undo items and its recorded
// sends), in one transaction: its rows never went, so nothing has to come back.
Status withdraw_item(catalog::Connection& conn, int64_t entry, UndoSpan span, std::optional<int64_t> sends_item) {
    if (auto began = conn.exec("BEGIN IMMEDIATE"); !began) return began;
    Status done{};
    if (auto st = conn.prepare("DELETE FROM undo_items WHERE journal_id=?1 AND seq>?2 AND seq<=?3")) {
        st->bind(1, entry).bind(2, span.after).bind(3, span.last);
        done = st->run();
    } else {
        done = fail(st.error());
    }
    if (done && sends_item) done = send_record::drop_item(conn, *sends_item);
    if (done) done = conn.exec("COMMIT");
    if (!done) (void)conn.exec("ROLLBACK");
    return done;
}

// A photo the user removes (not a copy given up beside a kept one) keeps its rows until its
// files have gone: a Trash that takes nothing leaves them exactly as they were. The record of
// its files and its undo items go first; a kill between leaves the launch to finish it.
bool rows_follow_files(const MassRun& run, const ResolvedItem& item, bool any_file_leaving) {
    return !run.staging && run.entry && any_file_leaving && !item.keep && !item.merge &&
           std::holds_alternative<LibraryPhotoTarget>(item.target);
}

// Whether the connection's transaction holds a reference a commit would refuse.
bool owes_deferred_keys(catalog::Connection& conn) {
    int now = 0, highest = 0;
    return ::sqlite3_db_status(conn.handle(), SQLITE_DBSTATUS_DEFERRED_FKS, &now, &highest, 0) == SQLITE_OK && now != 0;
}

// The photo an item's undo items record, while its row still stands (see rows_follow_files).
std::optional<LibraryPhotoTarget> photo_still_standing(catalog::Connection& conn, int64_t entry, UndoSpan span) {
    auto st = conn.prepare("SELECT row_json FROM undo_items WHERE journal_id=?1 AND seq>?2 AND seq<=?3 ORDER BY seq");
    if (!st) return std::nullopt;
    st->bind(1, entry).bind(2, span.after).bind(3, span.last);
    for (;;) {
        auto row = st->step();
        if (!row || !*row) return std::nullopt;
        auto snapshot = journal::read_row_json(st->column_text(0));
        if (!snapshot) continue;
        const auto* photo = std::get_if<journal::PhotoSnapshot>(&snapshot->value);
        if (!photo || !photo->photo_id) continue;
        auto there = conn.prepare("SELECT 1 FROM photos WHERE id=?1 AND hash=?2");
        if (!there) return std::nullopt;
        there->bind(1, *photo->photo_id).bind(2, photo->hash);
        if (auto found = there->step(); found && *found) return LibraryPhotoTarget{*photo->photo_id, photo->hash};
        return std::nullopt;
    }
}

void mark_sent(catalog::Connection& conn, const std::vector<int64_t>& ids,
               const std::vector<std::pair<int64_t, platform::TrashSlot>>& placed);

// A deleted import or folder whose job kept its row for a photo the job left to the launch (it
// was not empty when the job ended): once the launch has removed its last photo, the row goes as
// the job's end would have removed it. An import's row is journalled into the job's entry first,
// so that its undo brings the import back with its photos (a row that cannot be journalled
// stays); a folder's entry goes with the queue rows that name it. Only after the job is over: one
// that may still resume (queued, running or paused) does it at its own end. In the caller's
// transaction.
Status remove_emptied_source(catalog::Connection& conn, std::optional<int64_t> entry, std::optional<int64_t> job_id,
                             std::optional<int64_t> batch_id, std::optional<int64_t> folder_id) {
    if (!entry) return {};
    std::string action;
    {
        auto st = conn.prepare(
            "SELECT action FROM undo_journal WHERE id=?1 AND NOT EXISTS (SELECT 1 FROM jobs WHERE id=?2 AND state IN "
            "('queued','running','paused'))");
        if (!st) return fail(st.error());
        st->bind(1, *entry).bind(2, job_id);
        auto row = st->step();
        if (!row) return fail(row.error());
        if (!*row) return {};
        action = st->column_text(0);
    }
    const auto emptied = [&](const char* sql, int64_t id) -> Result<bool> {
        auto st = conn.prepare(sql);
        if (!st) return fail(st.error());
        st->bind(1, id);
        auto row = st->step();
        if (!row) return fail(row.error());
        return *row && st->column_int(0) != 0;
    };
    const auto run_on = [&](const char* sql, int64_t id) -> Status {
        auto st = conn.prepare(sql);
        if (!st) return fail(st.error());
        st->bind(1, id);
        return st->run();
    };
    if (action == "delete_import" && batch_id) {
        auto empty = emptied("SELECT EXISTS (SELECT 1 FROM batches WHERE id=?1) AND NOT EXISTS (SELECT 1 FROM photos "
                             "WHERE batch_id=?1)",
                             *batch_id);
        if (!empty) return fail(std::move(empty.error()));
        // A row its undo could not bring back stays, empty, rather than go for good.
        if (!*empty || !journal::journal_batch_removed(conn, *entry, *batch_id)) return {};
        if (auto gone_row = run_on("DELETE FROM batches WHERE id=?1", *batch_id); !gone_row) return gone_row;
        // The page offers the deletion as "Undo import", counted among the undos the user ran.
        (void)library::bump_counter(conn, "undos_ever_run", 1);
    } else if (action == "delete_folder" && folder_id) {
        auto empty = emptied("SELECT EXISTS (SELECT 1 FROM folders WHERE id=?1) AND NOT EXISTS (SELECT 1 FROM photos "
                             "WHERE folder_id=?1)",
                             *folder_id);
        if (!empty) return fail(std::move(empty.error()));
        if (!*empty) return {};
        if (auto queued = run_on("DELETE FROM import_queue WHERE folder_id=?1", *folder_id); !queued) return queued;
        return run_on("DELETE FROM folders WHERE id=?1", *folder_id);
    }
    return {};
}

// A standing photo whose files went (at launch): its event and its rows go, its sends are
// marked sent, and the import or folder its deletion emptied goes, in one transaction.
Status remove_standing_photo(catalog::Connection& conn, const LibraryPhotoTarget& photo, std::optional<int64_t> entry,
                             std::optional<int64_t> job_id, const std::vector<int64_t>& went,
                             const std::vector<std::pair<int64_t, platform::TrashSlot>>& placed) {
    if (auto began = conn.exec("BEGIN IMMEDIATE"); !began) return began;
    ledger::PhotoEvent ev;
    ev.kind = ledger::PhotoEventKind::Recycled;
    ev.photo_id = photo.photo_id;
    ev.hash = photo.hash;
    ev.job_id = job_id;
    std::optional<int64_t> batch_id, folder_id;
    if (auto st = conn.prepare("SELECT COALESCE(rel_path,''), batch_id, folder_id FROM photos WHERE id=?1")) {
        st->bind(1, photo.photo_id);
        if (auto row = st->step(); row && *row) {
            if (!st->column_text(0).empty()) ev.from_path = st->column_text(0);
            batch_id = st->column_opt_int(1);
            folder_id = st->column_opt_int(2);
        }
    }
    ev.reason = ledger::reasons::kPhotoDeleted;
    ledger::record_photo_event(conn, ev);
    ResolvedItem item;
    item.target = photo;
    MassOutcome ignored;
    auto removed = remove_catalog_rows(conn, item, ignored);
    Status done = removed ? Status{} : Status(fail(removed.error()));
    if (done) mark_sent(conn, went, placed);
    if (done) done = remove_emptied_source(conn, entry, job_id, batch_id, folder_id);
    if (done) done = conn.exec("COMMIT");
    if (!done) (void)conn.exec("ROLLBACK");
    return done;
}

struct Collected {
    std::size_t item = 0;
    fs::path path;
    uint64_t bytes = 0;
    std::optional<fs::path> staged_at;
    // The proof that this is the file its row means, held open until the file leaves.
    std::optional<file_guard::Proven> proof;
    // What the file was when it was proven or looked at: what a launch tells it by.
    std::string identity;
    std::optional<int64_t> send_id;  // its send record (library/send_record.h), once committed
    std::optional<int64_t> undo_item;  // the undo item that names it, once journalled
    std::string hash;                  // the content hash its proof found
};

std::string collected_path_of(const std::vector<Collected>& collected, std::size_t item) {
    for (const auto& c : collected)
        if (c.item == item) return c.path.string();
    return {};
}

std::optional<platform::FileStamp> stamp_of_collected(const Collected& c) {
    if (!c.proof) return send_record::stamp_of(c.identity);
    const file_guard::Identity id = c.proof->identity();
    return platform::FileStamp{id.device, id.inode, id.size, id.mtime_ns};
}

// What the undo items of item `i` keep of its files about to go: the length and hash of the
// bytes each holds, as its proof found them (read through the file it holds open, parked or
// not), and which file each names. A hash read by name after the proof would be whatever file
// stands there now, and proves nothing: a file no proof holds records none.
void note_sent_files(catalog::Connection& conn, int64_t entry, UndoSpan span, std::vector<Collected>& collected,
                     std::size_t i) {
    std::vector<SentBytes> files;
    std::vector<Collected*> mine;
    for (auto& c : collected) {
        if (c.item != i) continue;
        std::string hash = c.hash;
        if (hash.empty() && c.proof)
            if (auto h = c.proof->content_hash()) hash = *h;
        const auto stamp = stamp_of_collected(c);
        const uint64_t bytes = c.proof ? c.proof->size() : stamp ? stamp->size : c.bytes;
        files.push_back({c.path, bytes, std::move(hash)});
        mine.push_back(&c);
    }
    const auto named = note_sent_bytes(conn, entry, span.after, span.last, files);
    for (std::size_t k = 0; k < mine.size(); ++k) mine[k]->undo_item = named[k];
}

// Records the file `c` of an item as one about to go; the item's intent is begun with its first
// file, in the item's own step (`item` holds its number from then on).
Status record_send(MassRun& run, Collected& c, std::optional<int64_t>& item, UndoSpan span, bool sent, bool duplicate) {
    send_record::Send send;
    send.journal_id = run.entry;
    send.job_id = run.job_id;
    send.path = c.path;
    send.bytes = c.bytes;
    send.identity = c.identity;
    if (run.entry) {
        send.undo_after = span.after;
        send.undo_last = span.last;
    }
    send.permanent = run.permanent;
    send.sent = sent;
    send.data_home = act_owner::own_data_home();
    send.undo_item = c.undo_item;
    send.duplicate = duplicate;
    if (!item) {
        auto begun = send_record::begin_item(run.conn, send);
        if (!begun) return fail(std::move(begun.error()));
        item = *begun;
    }
    send.item = *item;
    auto id = send_record::record(run.conn, send);
    if (!id) return fail(std::move(id.error()));
    c.send_id = *id;
    run.recorded_sends.push_back(*c.send_id);
    return {};
}

// An undo item of the item that names a file nothing sends (it was gone before the run came to
// it) keeps the row alone: Undo neither promises the file nor looks for it in the Trash.
void journal_without_unsent_files(catalog::Connection& conn, int64_t entry, UndoSpan span,
                                  const std::set<std::string>& leaving) {
    std::vector<std::pair<int64_t, std::string>> items;
    if (auto st = conn.prepare("SELECT id, file_real_path FROM undo_items WHERE journal_id=?1 AND seq>?2 AND seq<=?3 "
                               "AND file_real_path IS NOT NULL")) {
        st->bind(1, entry).bind(2, span.after).bind(3, span.last);
        for (;;) {
            auto row = st->step();
            if (!row || !*row) break;
            items.emplace_back(st->column_int(0), st->column_text(1));
        }
    }
    for (const auto& [id, file] : items) {
        if (leaving.contains(path_key(file))) continue;
        if (auto up = conn.prepare("UPDATE undo_items SET file_real_path=NULL, file_bytes=NULL, recycle_mode=NULL, "
                                   "quarantine_dir=NULL, quarantine_name=NULL WHERE id=?1")) {
            up->bind(1, id);
            (void)up->run();
        }
    }
}

// Marks the recorded sends as sent, with the lifetime counts of what went, and each undo item
// keeps where its file went; a failure leaves them for the launch, which finds the files gone
// and counts them sent then (finding where they went by the files they are).
void mark_sent(catalog::Connection& conn, const std::vector<int64_t>& ids,
               const std::vector<std::pair<int64_t, platform::TrashSlot>>& placed = {}) {
    if (ids.empty() && placed.empty()) return;
    const bool own = !conn.in_transaction() && conn.exec("BEGIN IMMEDIATE");
    record_placements(conn, placed);
    (void)send_record::mark_sent(conn, ids);
    if (own && !conn.exec("COMMIT")) (void)conn.exec("ROLLBACK");
}

// Where each of the files went, by the slots a Trash call answered: the undo item of each.
template <class File>
void place_sent(const std::vector<platform::TrashSlot>& slots, const std::vector<File*>& files,
                std::vector<std::pair<int64_t, platform::TrashSlot>>& placed) {
    for (const auto& slot : slots)
        for (const auto* f : files)
            if (f->undo_item && path_key(f->path) == path_key(slot.source)) {
                placed.emplace_back(*f->undo_item, slot);
                break;
            }
}

}  // namespace

uint64_t MassRun::done_now() const { return sat_add(base, prepared); }
uint64_t MassRun::total_now() const { return sat_add(base, to_prepare); }

void on_prepare_progress(MassRun& run, uint64_t prepared, uint64_t to_prepare, core::Json detail) {
    if (run.any_prepare_report && (to_prepare != run.to_prepare || prepared < run.prepared))
        run.base = sat_add(run.base, run.to_prepare);  // a new loop of the resolution began
    run.any_prepare_report = true;
    run.to_prepare = to_prepare;
    run.prepared = prepared;
    if (run.report) run.report(run.done_now(), run.total_now(), std::move(detail));
}

std::string staged_name(uint64_t counter, const fs::path& file, std::string_view content_hash) {
    return library::parked_name(counter, file, content_hash);
}

void open_recycle_staging(MassRun& run) {
    static std::atomic<uint64_t> attempts{0};
    if (run.staging) return;
    const fs::path parent = run.root / ".orrerium" / "staging";
    // Below the library's own folder, never through a link, and never a deleted library again.
    auto held = library::hold_folder_in_library(run.root, parent, /*make=*/true);
    if (!held) return;
    for (int i = 0; i < 64; ++i) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
        const std::string name = fmt::format("recycle-{}-{}-{}", ::getpid(), ms, attempts.fetch_add(1));
        // Made new, never reused: another run's folder is not ours to fill.
        if (auto made = file_acts::make_folder(*held, name, 0700)) {
            run.staging = parent / name;
            run.staging_id = made->id;
            run.staged = 0;
            return;
        }
    }
}

std::optional<std::string> quota_refusal(const MassRun& run, const std::vector<fs::path>& paths) {
    if (run.permanent || paths.empty()) return std::nullopt;
    const trashroom::BinFitReport fit = trashroom::read_bin_policy(paths, run.probe);
    const std::string marker(kQuotaRefusedMarker);
    if (fit.verdict != trashroom::BinVerdict::FITS)
        return marker + fmt::format("Refusing: {}\n\nNothing was deleted.", fit.explanation);
    for (const auto& v : fit.volumes)
        if (v.quota.estimated)
            return marker + fmt::format("Refusing: the Trash quota for {} is not on record, so the only figure "
                                        "available is an estimate ({} MB). A guess is not a quota, and being wrong "
                                        "here means permanent deletion. Nothing was deleted.",
                                        v.quota.root, v.quota.quota_bytes >> 20);
    return std::nullopt;
}

std::optional<std::string> take_resolved_item(MassRun& run, ResolvedItem item) {
    run.resolved_files = sat_add(run.resolved_files, item.files.size());
    run.pending_weight = sat_add(run.pending_weight, item_weight(item));
    run.buffer.push_back(std::move(item));
    if (!run.streaming) {
        if (run.resolved_files <= run.stream_files && run.buffer.size() < kStreamItems) return std::nullopt;
        if (run.resolved_files > run.stream_files) open_recycle_staging(run);
        run.streaming = true;
    } else if (!run.staging && run.resolved_files > run.stream_files) {
        open_recycle_staging(run);
    }
    return flush_item_batches(run, false);
}

std::optional<std::string> flush_item_batches(MassRun& run, bool final) {
    for (;;) {
        if (run.buffer.empty() || (!final && run.pending_weight < kBatchWeight)) return std::nullopt;
        std::vector<ResolvedItem> batch;
        uint64_t weight = 0;
        while (!run.buffer.empty() && weight < kBatchWeight) {
            weight += item_weight(run.buffer.front());
            batch.push_back(std::move(run.buffer.front()));
            run.buffer.pop_front();
        }
        run.pending_weight = run.pending_weight > weight ? run.pending_weight - weight : 0;
        const uint64_t end = run.done_now();
        const uint64_t attempted = recycle_item_batch(run, batch, std::min(end, run.last_done), end);
        run.steps_done += attempted;
        run.last_done = end;
        report_outcome(run, run.done_now());
        if (run.halt) {
            run.outcome.halted = true;
            run.outcome.halt_reason = *run.halt;
            return std::string(kMassHalted);
        }
        if (run.triage_rule && run.steps_done > 0 && run.outcome.error_count >= 5 &&
            static_cast<double>(run.steps_done) * 0.05 < static_cast<double>(run.outcome.error_count)) {
            run.outcome.halted = true;
            run.outcome.halt_reason = fmt::format(
                "Stopped for safety: {} of the first {} steps could not be completed \u2014 more than 5% of them. The "
                "rest of this pattern is untouched. Everything already done can be undone.",
                run.outcome.error_count, run.steps_done);
            return std::string(kMassHalted);
        }
        if (run.stop.load()) return std::string(jobs::kStepCancelled);
        if (run.pause.load()) return std::string(jobs::kStepPaused);
        if (attempted < batch.size()) return std::string(jobs::kStepPaused);
    }
}

// A file of a row (a photo's, an archived duplicate's, a held review file's) goes only while
// it is the file its row means (the guard proves its length and content); another file at its
// place stays, with the row, and the refusal says why. A file that is gone is not the guard's
// business: the item counts it as missing, as before. A linked RAW's file is the user's own and
// never goes, so there is nothing of it to prove. False when the item stays; else the proof,
// when its row names a file that is there.
bool item_as_recorded(MassRun& run, const ResolvedItem& item, std::optional<file_guard::Proven>& proof) {
    if (item.linked > 0 || item.files.empty()) return true;
    const auto roots = removal_roots(run.root, run.settings);
    constexpr auto act = file_guard::Act::Recycle;
    std::optional<file_guard::Guarded<file_guard::Proven>> proven;
    if (const auto* photo = std::get_if<LibraryPhotoTarget>(&item.target))
        proven = file_guard::prove_photo(run.conn, roots, photo->photo_id, act);
    else if (const auto* dup = std::get_if<ArchivedDuplicateTarget>(&item.target))
        proven = prove_archived_duplicate(run.conn, roots, dup->duplicate_id, act);
    else if (const auto* member = std::get_if<GroupMemberDuplicateTarget>(&item.target); member && member->duplicate_id)
        proven = prove_archived_duplicate(run.conn, roots, *member->duplicate_id, act);
    else if (const auto* held = std::get_if<HeldReviewTarget>(&item.target))
        proven = prove_held_file(run.conn, roots, held->review_id, act);
    if (!proven) return true;
    if (*proven) {
        proof = std::move(**proven);
        return true;
    }
    if (proven->error().kind == file_guard::Refusal::Kind::Missing) return true;
    run.outcome.record_failure(proven->error().sentence);
    return false;
}

// The copy that stays while the item goes, proven once per batch for every item that names it.
class KeptProofs {
  public:
    explicit KeptProofs(MassRun& run) : run_(run) {}
    // None when the copy is proven, else the sentence why not.
    const std::optional<std::string>& refusal(const kept_copy::KeptCopy& copy) {
        for (const auto& [c, why] : seen_)
            if (c == copy) return why;
        auto proven = kept_copy::prove_kept_copy(run_.conn, removal_roots(run_.root, run_.settings), copy);
        seen_.emplace_back(copy, proven ? std::nullopt : std::optional<std::string>(proven.error().sentence));
        return seen_.back().second;
    }

  private:
    MassRun& run_;
    std::vector<std::pair<kept_copy::KeptCopy, std::optional<std::string>>> seen_;
};

namespace {

// The rows of the photos whose files went (see rows_follow_files), with their events, and their
// sends marked sent, in one transaction. A photo whose rows cannot go now keeps its record of
// what went, which the next launch finishes.
void remove_rows_that_followed(MassRun& run, const std::vector<ResolvedItem>& batch, const std::vector<bool>& rows_later,
                               const std::vector<bool>& stayed,
                               const std::map<std::size_t, std::vector<int64_t>>& later_sends,
                               std::vector<std::pair<std::size_t, RemovedRows>>& effects) {
    std::vector<std::size_t> due;
    for (std::size_t i = 0; i < batch.size(); ++i)
        if (rows_later[i] && !stayed[i]) due.push_back(i);
    if (due.empty()) return;
    std::vector<std::pair<std::size_t, RemovedRows>> removed;
    auto began = run.conn.exec("BEGIN IMMEDIATE");
    for (const std::size_t i : due) {
        if (!began) break;
        auto sp = catalog::Savepoint::begin(run.conn);
        if (!sp) continue;
        record_item_event(run, batch[i]);
        auto rows = remove_catalog_rows(run.conn, batch[i], run.outcome);
        if (!rows) {
            run.outcome.record_failure(fmt::format("{} \u2014 its files went to the Trash; Orrerium removes its "
                                                   "catalog entry when it next starts",
                                                   rows.error()));
            continue;
        }
        if (const auto ids = later_sends.find(i); ids != later_sends.end()) mark_sent(run.conn, ids->second, {});
        if (!sp->release()) continue;
        removed.emplace_back(i, std::move(*rows));
    }
    if (began) began = run.conn.exec("COMMIT");
    if (!began) {
        (void)run.conn.exec("ROLLBACK");
        run.outcome.record_failure(fmt::format("Orrerium could not remove the catalog entries of {} photo(s) whose files "
                                               "went to the Trash ({}); it does so when it next starts",
                                               due.size(), began.error()));
        // Their record stays for the launch.
        for (const auto& [i, ids] : later_sends)
            for (const int64_t id : ids) std::erase(run.recorded_sends, id);
        return;
    }
    for (auto& [i, rows] : removed) {
        if (rows.photo_id && run.lookalikes) {
            std::lock_guard lock(run.lookalikes->mutex);
            run.lookalikes->index.remove(*rows.photo_id);
        }
        effects.emplace_back(i, std::move(rows));
    }
}

}  // namespace

uint64_t recycle_item_batch(MassRun& run, std::vector<ResolvedItem>& batch, uint64_t progress_start,
                            uint64_t progress_end) {
    if (!run.entry_tried) {
        run.entry_tried = true;
        if (run.action_code) run.entry = journal::open_journal_entry(run.conn, *run.action_code, std::nullopt);
    }
    const std::size_t n = batch.size();
    if (run.triage_rule &&
        std::any_of(batch.begin(), batch.end(), [](const ResolvedItem& item) { return item.linked > 0; })) {
        run.halt =
            "Stopped for safety: this pattern tried to remove a linked RAW file that lives outside your library \u2014 "
            "your own file, in your own folder, which Orrerium only holds a link to. Nothing in this batch was "
            "touched. Please report this.";
        return 0;
    }
    const uint64_t scale = n == 0 ? 1 : 2 * n;
    const auto progress_at = [&](uint64_t position) {
        const unsigned __int128 span = progress_end - progress_start;
        const uint64_t done =
            progress_start + static_cast<uint64_t>(span * std::min<uint64_t>(scale, position) / scale);
        report_outcome(run, done);
    };

    // The copy each item keeps is proven before anything of the batch moves: one that is not
    // the photograph (gone, emptied, another photo's bytes, a link) keeps every copy it stands for.
    std::vector<bool> skip(n, false), interrupted(n, false);
    std::vector<std::optional<metamerge::MergeDonor>> donors(n);
    KeptProofs kept(run);
    for (std::size_t i = 0; i < n; ++i) {
        if (!batch[i].keep) continue;
        const auto& why = kept.refusal(*batch[i].keep);
        if (!why) continue;
        if (const auto* g = std::get_if<GroupResolutionTarget>(&batch[i].target))
            run.outcome.record_failure(fmt::format("group {} left open: {}", g->group_id, *why));
        else
            run.outcome.record_failure(fmt::format("group member NOT recycled: {}", *why));
        skip[i] = true;
    }

    // First pass: who goes, and which of their files are still there. Every file of an item is
    // proven before any metadata of it is merged: a copy that is not its row's gives nothing.
    std::vector<Collected> collected;
    std::size_t visited = 0, cut = 0;
    // The places of the files an earlier removal recorded as about to go and that the launch
    // has not settled yet (this run's own records aside).
    const std::set<std::string> unsettled = send_record::unsent_places(run.conn, run.recorded_sends);
    for (std::size_t i = 0; i < n; ++i) {
        if (skip[i]) continue;
        if (run.stop.load() || run.pause.load()) {
            interrupted[i] = true;
            ++cut;
            continue;
        }
        if (visited++ % kProgressEvery == 0) progress_at(visited);
        // An earlier removal of the item, cut short, is still recorded as under way: its file may
        // be in the Trash from it, with an undo item that names it there. Taken again now, the
        // item would go as one whose file had already gone, and its undo would bring its rows
        // back without it. It waits for the launch that settles that removal.
        if (const auto waiting = std::find_if(batch[i].files.begin(), batch[i].files.end(),
                                              [&](const ItemFileEntry& f) { return unsettled.contains(path_key(f.path)); });
            waiting != batch[i].files.end()) {
            run.outcome.record_failure(fmt::format("{} stays as it is for now: an earlier removal of it was cut short "
                                                   "and is still to be settled, which Orrerium does when it next starts",
                                                   waiting->path.string()));
            skip[i] = true;
            continue;
        }
        std::optional<std::string> found_hash;
        if (const auto* meme = std::get_if<MemeCandidateTarget>(&batch[i].target)) {
            found_hash = candidate_hash(run, batch[i], meme->candidate_id);
            if (!found_hash) {
                skip[i] = true;
                continue;
            }
        }
        std::optional<file_guard::Proven> proof;
        if (!item_as_recorded(run, batch[i], proof)) {
            skip[i] = true;
            continue;
        }
        std::vector<Collected> mine;
        bool stays = false;
        const auto roots = removal_roots(run.root, run.settings);
        // Each file that cannot go is said; any of them keeps the item, with all its files.
        const auto cannot_go = [&](std::string sentence) {
            run.outcome.record_failure(std::move(sentence));
            stays = true;
        };
        // A file its row proves (the item's own, a derived copy, a side file) is missing when
        // the guard finds nothing there; any other refusal keeps the item.
        const auto by_row = [&](const ItemFileEntry& f, file_guard::Guarded<file_guard::Proven> proven) {
            if (proven) {
                Collected c{i, f.path, f.bytes, std::nullopt, std::nullopt, send_record::identity_of(proven->identity()), std::nullopt};
                c.proof = std::move(*proven);
                c.hash = c.proof->hash();
                mine.push_back(std::move(c));
            } else if (proven.error().kind == file_guard::Refusal::Kind::Missing &&
                       (f.artifact ? derived_copy_gone(run, f.path) : gone(f.path))) {
                ++run.outcome.skipped_missing;
            } else {
                if (f.artifact) run.left_copies.push_back(f.path);
                cannot_go(proven.error().kind == file_guard::Refusal::Kind::Missing
                              ? fmt::format("could not recycle {}: its folder cannot be reached now, so it stays "
                                            "with its catalog entry",
                                            f.path.string())
                              : proven.error().sentence);
            }
        };
        for (const auto& f : batch[i].files) {
            if (proof && path_key(f.path) == path_key(proof->path())) {
                auto own = std::move(*proof);
                proof.reset();
                by_row(f, std::move(own));
            } else if (f.artifact) {
                // A derived copy goes only while it is the copy its row means: another file at its
                // place (the user's, of any length) stays, and so does the photo.
                by_row(f, file_guard::prove_artifact(roots, *f.artifact, file_guard::Act::Recycle));
            } else if (found_hash) {
                // A file a meme scan found outside the library goes only as the bytes the scan
                // judged: another file of any length at its name, or a link there, stays.
                by_row(f, file_guard::prove_found(f.path, f.bytes, *found_hash, file_guard::Act::Recycle));
            } else if (f.companion) {
                // A side file the user may have edited since it came in is theirs: it stays, and
                // so does the photo it belongs to.
                by_row(f, file_guard::prove_file(roots, f.path.string(), f.bytes, f.companion->hash,
                                                 file_guard::Act::Recycle));
            } else {
                switch (kept_copy::look_at(f.path)) {
                    case kept_copy::Standing::Gone: ++run.outcome.skipped_missing; break;
                    case kept_copy::Standing::Unreachable:
                        // Not known to be gone: the item waits with everything of it.
                        cannot_go(fmt::format("could not recycle {}: its folder cannot be reached now, so it stays "
                                              "with its catalog entry",
                                              f.path.string()));
                        break;
                    case kept_copy::Standing::Other:
                        cannot_go(fmt::format("could not recycle {}: what stands there is not an ordinary file, so "
                                              "it was left as it is",
                                              f.path.string()));
                        break;
                    case kept_copy::Standing::Ordinary:
                        if (std::holds_alternative<OrphanFileTarget>(batch[i].target)) {
                            // A file no row names is known only by where it stands: held open from
                            // this look, its bytes read through it (what its undo records), it goes
                            // only while its name still leads to that very file. Another file put
                            // there after the look cannot take its inode number while it is held.
                            by_row(f, library::hold_standing(file_guard::Roots{run.root, {run.root}}, f.path.string(),
                                                             file_guard::Act::Recycle));
                        } else if (auto refused = library::refuse_inside_protected_copy(f.path)) {
                            cannot_go(fmt::format("could not recycle {}: {}", f.path.string(), *refused));
                        } else {
                            // A file of a row that its proof did not reach (nothing stood there when
                            // the row was proven, or the row names another place): nothing proves it
                            // is the row's, and a look at its name is no proof.
                            cannot_go(fmt::format("could not recycle {}: nothing proves it is the file its catalog "
                                                  "entry means, so it was left as it is",
                                                  f.path.string()));
                        }
                        break;
                }
            }
            // Nothing inside the protected copy ever leaves, however a row came to point there.
            if (!mine.empty() && path_key(mine.back().path) == path_key(f.path))
                if (auto refused = library::refuse_inside_protected_copy(f.path)) {
                    mine.pop_back();
                    cannot_go(fmt::format("could not recycle {}: {}", f.path.string(), *refused));
                }
        }
        if (stays) {
            skip[i] = true;
            continue;
        }
        donors[i] = donor_of(run, batch[i]);
        for (auto& c : mine) collected.push_back(std::move(c));
    }

    // A derived copy photos of one content share, left for the others when each was listed, is
    // no longer accounted for once every photo of it that is leaving here has gone: it goes with
    // the first of them, as that photo's own file, proven by its row, recorded with the item
    // before the commit and named by its undo items. So a kill between the commit and the sends
    // has the launch send it with that photo's files, instead of leaving it to a tidying after
    // the run that a kill never reaches. An item that stays keeps it, with its rows.
    // A held file or an archived duplicate of that content leaving in the batch no longer keeps
    // it for the photos either: the copy goes with them rather than be left to that tidying.
    std::vector<std::pair<std::size_t, std::string>> took;  // the item that took a shared copy, and its place
    {
        std::vector<int64_t> leaving, held_leaving, archived_leaving;
        for (std::size_t i = 0; i < n; ++i) {
            if (skip[i] || interrupted[i]) continue;
            const auto& target = batch[i].target;
            if (const auto* p = std::get_if<LibraryPhotoTarget>(&target)) leaving.push_back(p->photo_id);
            else if (const auto* h = std::get_if<HeldReviewTarget>(&target)) held_leaving.push_back(h->review_id);
            else if (const auto* d = std::get_if<ArchivedDuplicateTarget>(&target)) archived_leaving.push_back(d->duplicate_id);
            else if (const auto* m = std::get_if<GroupMemberDuplicateTarget>(&target); m && m->duplicate_id)
                archived_leaving.push_back(*m->duplicate_id);
        }
        const library::LeavingHolders holders{leaving, held_leaving, archived_leaving};
        const auto roots = removal_roots(run.root, run.settings);
        std::set<std::string> taken;
        for (std::size_t i = 0; i < n && !leaving.empty(); ++i) {
            const auto* photo = std::get_if<LibraryPhotoTarget>(&batch[i].target);
            if (skip[i] || interrupted[i] || !photo) continue;
            auto& shared = batch[i].shared_copies;
            for (auto it = shared.begin(); it != shared.end();) {
                const std::string_view rel = core::trim_white_space(it->rel_path);
                auto accounted = library::derived_copy_accounted_for(run.conn, run.root, it->rel_path, photo->hash, holders);
                // Unread, it is left to the tidying after the run, which proves it again.
                if (rel.empty() || !accounted || *accounted) {
                    ++it;
                    continue;
                }
                const fs::path place = run.root / std::string(rel);
                // Judged once: a copy refused for one photo is refused for the others of its content.
                if (!taken.insert(path_key(place)).second) {
                    ++it;
                    continue;
                }
                auto proven = file_guard::prove_artifact(roots, *it, file_guard::Act::Recycle);
                if (!proven) {
                    if (proven.error().kind != file_guard::Refusal::Kind::Missing) {
                        run.left_copies.push_back(place);
                        run.outcome.record_failure(proven.error().sentence);
                    }
                    ++it;
                    continue;
                }
                ItemFileEntry file{place, static_cast<uint64_t>(it->bytes < 0 ? 0 : it->bytes), {}, {}};
                file.artifact = *it;
                batch[i].files.push_back(std::move(file));
                Collected c{i, place, batch[i].files.back().bytes, std::nullopt, std::nullopt,
                            send_record::identity_of(proven->identity()), std::nullopt};
                c.proof = std::move(*proven);
                c.hash = c.proof->hash();
                collected.push_back(std::move(c));
                took.emplace_back(i, it->rel_path);
                it = shared.erase(it);
            }
        }
    }

    // The Trash must have room, however the files reach it; then, with a staging folder,
    // the files are parked there before anything is committed.
    std::set<std::string> failed;
    std::vector<fs::path> paths;
    for (const auto& c : collected) paths.push_back(c.path);
    // The staging folder the batch parks its files in, held open; a parked file goes back from
    // there to the folder its proof holds, under the name it was proven by.
    std::optional<library::HeldFolder> parked_in;
    const auto put_back = [&](const Collected& c) -> std::optional<std::string> {
        if (!c.proof || !parked_in || !c.staged_at) return std::string("nothing holds it open any more");
        const int e = file_acts::put_back_proven(*c.proof, *parked_in, c.staged_at->filename().string());
        if (e == 0) return std::nullopt;
        return std::string(std::strerror(e));
    };
    if (auto refused = quota_refusal(run, paths)) {
        const std::string sentence = refused->substr(kQuotaRefusedMarker.size());
        run.outcome.record_failure(fmt::format("Trash refused {} file(s): {}", paths.size(), sentence));
        for (const auto& p : paths) failed.insert(path_key(p));
        run.halt = "Trash refused a batch: " + sentence;
    } else if (run.staging) {
        // Into the very folder the run made, each file renamed from the folder its proof holds
        // open, by the name it was proven under, and only while that name still leads to it:
        // what arrived is checked to be the file held, and put back at once when it is not. A
        // path looked up again would lead to whatever stands there now (its folder renamed
        // aside and another put in its place), which no proof speaks for.
        auto into = library::hold_folder_in_library(run.root, *run.staging, /*make=*/false);
        if (into && run.staging_id && into->id() == run.staging_id) parked_in = std::move(*into);
        const bool ours = parked_in.has_value();
        for (auto& c : collected) {
            // Its name records the bytes proven, read through the file held open: a row that
            // records only a length still has its parked file proven by them at the next launch.
            if (c.hash.empty() && c.proof)
                if (auto h = c.proof->content_hash()) c.hash = *h;
            if (!c.proof || !ours) {
                run.outcome.record_failure(fmt::format("could not recycle {}: {}", c.path.string(),
                                                       c.proof ? "the run's staging folder is no longer the one it made"
                                                               : "nothing proves it is the file its catalog entry means"));
                failed.insert(path_key(c.path));
                continue;
            }
            if (auto same = c.proof->still_the_same(); !same) {
                run.outcome.record_failure(same.error().sentence);
                failed.insert(path_key(c.path));
                continue;
            }
            const std::string name = staged_name(run.staged.fetch_add(1), c.path, c.hash);
            const int moved = file_acts::rename_proven(*c.proof, *parked_in, name);
            struct stat held{};
            if (moved == 0) {
                c.staged_at = *run.staging / name;
            } else if (moved == ENOENT && ::fstat(c.proof->fd(), &held) == 0 && held.st_nlink == 0) {
                ++run.outcome.files_recycled;  // deleted meanwhile: nothing of it is left to keep
            } else if (moved == ESTALE) {
                run.outcome.record_failure(fmt::format("did not recycle {}: another file stands there now than the "
                                                       "one Orrerium proved, so it was left as it is",
                                                       c.path.string()));
                failed.insert(path_key(c.path));
            } else if (moved == EBUSY) {
                run.outcome.record_failure(fmt::format("did not recycle {}: another file took its name as it was "
                                                       "being parked and could not be put back from the staging "
                                                       "folder ({})",
                                                       c.path.string(), parked_in->path_of(name).string()));
                failed.insert(path_key(c.path));
            } else {
                run.outcome.record_failure(
                    fmt::format("could not recycle {}: {}", c.path.string(), std::strerror(moved)));
                failed.insert(path_key(c.path));
            }
        }
    }

    // Parked and nothing of it saved: the launch's sweep of the staging folder puts back every
    // parked file whose rows still stand.
    if (std::any_of(collected.begin(), collected.end(), [](const Collected& c) { return c.staged_at.has_value(); }))
        observed(BatchStep::Parked);

    // Second pass: undo items, ledger events, rows and the record of the files about to go,
    // one savepoint per item, one commit: nothing reaches the Trash that Undo cannot bring
    // back, and a kill before the files went leaves the launch the record of what to send.
    const int64_t files_before = run.outcome.files_recycled;
    const int64_t bytes_before = run.outcome.bytes_freed;
    std::vector<bool> committed(n, false);
    std::vector<std::pair<std::size_t, RemovedRows>> effects;
    std::vector<UndoSpan> spans(n);
    std::vector<std::optional<int64_t>> send_items(n);
    std::vector<bool> rows_later(n, false);  // the item's rows go once its files went
    int64_t duplicates_removed = 0;
    auto began = run.conn.exec("BEGIN IMMEDIATE");
    std::size_t visited2 = 0;
    for (std::size_t i = 0; began && i < n; ++i) {
        if (interrupted[i]) continue;
        if (visited2++ % kProgressEvery == 0) progress_at(n - cut + visited2);
        const ResolvedItem& item = batch[i];
        run.outcome.linked_originals_untouched += static_cast<int64_t>(item.linked);
        if (skip[i]) continue;
        if (std::any_of(item.files.begin(), item.files.end(),
                        [&](const ItemFileEntry& f) { return failed.contains(path_key(f.path)); }))
            continue;
        auto sp = catalog::Savepoint::begin(run.conn);
        if (!sp) {
            run.outcome.record_failure(fmt::format("Orrerium could not start saving an item: {}", sp.error()));
            continue;
        }
        std::set<std::string> leaving;
        for (const auto& c : collected)
            if (c.item == i) leaving.insert(path_key(c.path));
        if (run.entry) {
            spans[i].after = last_undo_seq(run.conn, *run.entry);
            // Only the folder's own deletion takes its lines in the import queue (and its undo
            // puts them back); any other removal leaves them to the user.
            journal_resolved_item(run.conn, *run.entry, item, run.root, run.staging,
                                  run.action_code == "delete_folder" ? catalog::FolderQueue::Taken
                                                                     : catalog::FolderQueue::Stays);
            spans[i].last = last_undo_seq(run.conn, *run.entry);
            journal_without_unsent_files(run.conn, *run.entry, spans[i], leaving);
            note_sent_files(run.conn, *run.entry, spans[i], collected, i);
            // Nothing reaches the Trash that Undo cannot bring back.
            if (!leaving.empty() && spans[i].last <= spans[i].after &&
                !std::holds_alternative<OrphanFileTarget>(item.target)) {
                run.outcome.record_failure(fmt::format(
                    "{} was NOT recycled: its undo record could not be written, so nothing of it changed",
                    collected_path_of(collected, i)));
                continue;
            }
        }
        const bool later = rows_follow_files(run, item, !leaving.empty());
        Result<RemovedRows> removed = RemovedRows{};
        if (later) {
            // Whether its rows can go is known before any of its files goes: they are taken
            // away and put back at once; they go for good once its files have.
            if (auto trial = catalog::Savepoint::begin(run.conn); trial) {
                const bool owing = owes_deferred_keys(run.conn);
                removed = remove_catalog_rows(run.conn, item, run.outcome);
                // A row that still names the photo would fail the commit of its removal.
                if (removed && !owing && owes_deferred_keys(run.conn))
                    removed = fail(fmt::format("photo row {}: another row of the catalog still names it",
                                               std::get<LibraryPhotoTarget>(item.target).photo_id));
            } else {
                removed = fail(std::move(trial.error()));
            }
        } else {
            record_item_event(run, item);
            removed = remove_catalog_rows(run.conn, item, run.outcome);
        }
        if (!removed) {
            run.outcome.record_failure(removed.error());
            continue;  // the savepoint rolls the item's undo item, event and rows back together
        }
        if (donors[i]) {
            merge_with_rows(run, item, *donors[i]);
            if (run.entry) spans[i].last = last_undo_seq(run.conn, *run.entry);
        }
        // A parked file is marked sent before the commit, below, with its count.
        Status recorded{};
        std::optional<int64_t> send_item;  // the item's intent, begun with its first file
        for (auto& c : collected)
            if (c.item == i && recorded)
                recorded = record_send(run, c, send_item, spans[i], false, counts_as_duplicate_removed(item));
        if (!recorded) {
            run.outcome.record_failure(
                fmt::format("Orrerium could not record the files of an item before they go: {}", recorded.error()));
            for (auto& c : collected)
                if (c.item == i && c.send_id) {
                    std::erase(run.recorded_sends, *c.send_id);
                    c.send_id.reset();
                }
            continue;
        }
        if (auto released = sp->release(); !released) {
            run.outcome.record_failure(fmt::format("Orrerium could not save an item: {}", released.error()));
            continue;
        }
        send_items[i] = send_item;
        committed[i] = true;
        if (counts_as_duplicate_removed(item)) ++duplicates_removed;
        if (later) rows_later[i] = true;
        else effects.emplace_back(i, std::move(*removed));
    }
    if (began) {
        add_counter(run.conn, "duplicates_ever_removed", duplicates_removed);
        // The files parked in the staging folder are the run's sent ones from this commit on,
        // counted in it; the others are counted as they are marked sent once they went.
        std::vector<int64_t> parked;
        for (const auto& c : collected)
            if (c.staged_at && c.send_id && committed[c.item]) parked.push_back(*c.send_id);
        (void)send_record::mark_sent(run.conn, parked);
        began = run.conn.exec("COMMIT");
    }
    if (!began) {
        // Nothing of this batch may reach the Trash: its rows and undo items are not saved.
        (void)run.conn.exec("ROLLBACK");
        for (auto& c : collected) {
            if (c.send_id) std::erase(run.recorded_sends, *c.send_id);
            if (c.staged_at)
                if (auto refused = put_back(c))
                    run.outcome.record_failure(fmt::format("could not put {} back from the staging folder: {}",
                                                           c.path.string(), *refused));
        }
        const std::string sentence = fmt::format(
            "Orrerium could not save a batch's changes to the catalog ({}), so none of its files went to the Trash. "
            "Nothing was lost.",
            began.error());
        run.outcome.record_failure(sentence);
        run.halt = sentence;
        return n - cut;
    }

    observed(BatchStep::Committed);

    // The rows that went no longer answer for look-alikes, whatever happens to the files; a
    // photo whose rows come back below joins the index again.
    for (const auto& [i, e] : effects) {
        if (!e.photo_id || !run.lookalikes) continue;
        std::lock_guard lock(run.lookalikes->mutex);
        run.lookalikes->index.remove(*e.photo_id);
    }

    // The files leave only now, behind their saved records. The files of one item go together
    // or not at all: an item whose file the Trash does not take keeps its rows, and none of its
    // files is left in the Trash behind them.
    std::vector<bool> stayed(n, false);
    std::vector<bool> sent(n, false);  // an item of which a file reached the Trash (or its staging)
    std::vector<std::string> refusals;  // "could not recycle ..." of a file that stayed, by item below
    std::vector<std::size_t> refusal_item;
    std::vector<Collected*> to_send;
    std::vector<int64_t> sent_ids;
    std::vector<platform::TrashSlot> slots;  // where the files that went to a Trash are now
    // What the lifetime counts take in with the records of the files that went (their marks).
    int64_t counted_files = 0, counted_bytes = 0;
    for (auto& c : collected) {
        if (!committed[c.item]) {
            if (c.staged_at)
                if (auto refused = put_back(c))
                    run.outcome.record_failure(fmt::format("could not put {} back from the staging folder: {}",
                                                           c.path.string(), *refused));
            continue;
        }
        if (c.staged_at) {
            run.parked_to_go.insert(c.staged_at->filename().string());
            ++run.outcome.files_recycled;
            run.outcome.bytes_freed += static_cast<int64_t>(c.bytes);
            sent[c.item] = true;
            if (c.send_id) {
                ++counted_files;
                counted_bytes += static_cast<int64_t>(c.bytes);
            }
        } else if (!run.staging) {
            to_send.push_back(&c);
        }
    }
    const auto stays = [&](std::size_t item, std::string why) {
        if (stayed[item]) return;
        stayed[item] = true;
        refusals.push_back(std::move(why));
        refusal_item.push_back(item);
    };
    // A file changed since its proof stays, and its item's other files with it.
    for (const auto* c : to_send) {
        if (!c->proof) continue;
        if (auto same = c->proof->still_the_same(); !same) stays(c->item, same.error().sentence);
    }
    std::erase_if(to_send, [&](const Collected* c) { return stayed[c->item]; });
    const auto went = [&](const Collected& c) {
        run.outcome.record_recycled(static_cast<int64_t>(c.bytes));
        sent[c.item] = true;
        if (!c.send_id) return;
        sent_ids.push_back(*c.send_id);
        ++counted_files;
        counted_bytes += static_cast<int64_t>(c.bytes);
    };
    if (!to_send.empty()) {
        // Each file goes only while it is still the one proven: the Trash call looks again
        // right before it moves each, so a file another program renamed in meanwhile stays.
        std::vector<fs::path> send;
        std::vector<std::optional<platform::FileStamp>> stamps;
        for (const auto* c : to_send) {
            send.push_back(c->path);
            stamps.push_back(stamp_of_collected(*c));
        }
        bool whole = static_cast<bool>(run.disposer.dispose_traced(send, stamps, slots));
        if (!whole) {
            // One call per item, each all or nothing, so that the items the Trash takes still go.
            std::map<std::size_t, std::vector<const Collected*>> by_item;
            for (const auto* c : to_send) by_item[c->item].push_back(c);
            for (const auto& [item, files] : by_item) {
                std::vector<fs::path> own;
                std::vector<std::optional<platform::FileStamp>> own_stamps;
                for (const auto* c : files) {
                    own.push_back(c->path);
                    own_stamps.push_back(stamp_of_collected(*c));
                }
                if (auto one = run.disposer.dispose_traced(own, own_stamps, slots); !one)
                    if (std::none_of(files.begin(), files.end(), [&](const Collected* c) { return gone(c->path); }))
                        stays(item, fmt::format("could not recycle {}: {}", files.front()->path.string(), one.error()));
            }
        }
        for (const auto* c : to_send) {
            if (stayed[c->item]) continue;
            if (gone(c->path)) {
                went(*c);
                continue;
            }
            // Passed over without a word (a protected copy's file), or left by a permanent
            // deletion that stopped part way: it did not leave.
            const bool any_went = std::any_of(to_send.begin(), to_send.end(), [&](const Collected* o) {
                return o->item == c->item && gone(o->path);
            });
            if (!any_went) stays(c->item, fmt::format("could not recycle {}: the Trash did not take it", c->path.string()));
            else
                run.outcome.record_failure(fmt::format("could not recycle {}: it is still on disk and Verify will offer "
                                                       "it again",
                                                       c->path.string()));
        }
    }
    if (!to_send.empty()) observed(BatchStep::Sent);
    std::vector<std::pair<int64_t, platform::TrashSlot>> placed;
    place_sent(slots, to_send, placed);
    // The sends of a photo whose rows follow its files are marked with its rows' going.
    std::map<std::size_t, std::vector<int64_t>> later_sends;
    for (const auto* c : to_send)
        if (rows_later[c->item] && c->send_id && std::find(sent_ids.begin(), sent_ids.end(), *c->send_id) != sent_ids.end())
            later_sends[c->item].push_back(*c->send_id);
    std::erase_if(sent_ids, [&](int64_t id) {
        return std::any_of(later_sends.begin(), later_sends.end(), [&](const auto& kv) {
            return std::find(kv.second.begin(), kv.second.end(), id) != kv.second.end();
        });
    });
    mark_sent(run.conn, sent_ids, placed);
    remove_rows_that_followed(run, batch, rows_later, stayed, later_sends, effects);

    std::vector<std::optional<std::string>> kept_back(n);  // why an item that stayed has no rows, when it has none
    const RowsBack rows_back{run.conn, run.root, run.settings, run.lookalikes, run.job_id};
    // A photo whose files all stayed kept its rows: only its record leaves the entry.
    for (std::size_t i = 0; i < n; ++i)
        if (rows_later[i] && stayed[i])
            if (auto out = withdraw_item(run.conn, *run.entry, spans[i], send_items[i]); !out)
                run.outcome.record_failure(fmt::format(
                    "Orrerium could not take a photo that stayed out of this action's undo: {}", out.error()));
    for (const auto& [i, e] : effects) {
        if (stayed[i]) {
            if (std::holds_alternative<OrphanFileTarget>(batch[i].target)) {
                if (send_items[i]) (void)send_record::drop_item(run.conn, *send_items[i]);
                continue;  // it never had rows
            }
            if (!run.entry) kept_back[i] = "no record of its rows was kept";
            else if (auto back = give_rows_back(rows_back, *run.entry, spans[i], send_items[i],
                                                counts_as_duplicate_removed(batch[i]));
                     !back)
                kept_back[i] = back.error();
            continue;
        }
        if (sent[i]) ++run.items_removed;
        if (e.photo_id) {
            ++run.outcome.photos_removed;
            run.freed_hashes.push_back(e.freed_hash);
            for (const auto& copy : batch[i].shared_copies) run.freed_copies.push_back(copy);
            // Its own derived copies went with it; the tidying reads where they stood.
            for (const auto& f : batch[i].files)
                if (f.artifact) run.freed_copies.push_back(*f.artifact);
        }
        if (batch[i].tag) run.settled.push_back({*batch[i].tag, true, spans[i].after, spans[i].last});
    }
    for (std::size_t i = 0; i < n; ++i)
        if (batch[i].tag && (!committed[i] || stayed[i])) run.settled.push_back({*batch[i].tag, false, 0, 0});
    // A copy that stayed took its merge back with its rows: the kept photo's fields it had filled
    // are blank again, though a copy of the same set that went, and had the same field, filled
    // nothing of it then. Those that went give it what they knew as they left, by the same rule
    // (blank fields only, in the batch's order), recorded in the entry so the undo puts it back.
    std::set<int64_t> merges_taken_back;
    for (std::size_t i = 0; i < n; ++i)
        if (batch[i].merge && donors[i] && committed[i] && stayed[i] && !kept_back[i])
            merges_taken_back.insert(batch[i].merge->kept_photo_id);
    for (std::size_t j = 0; j < n && !merges_taken_back.empty(); ++j)
        if (batch[j].merge && donors[j] && committed[j] && !stayed[j] &&
            merges_taken_back.contains(batch[j].merge->kept_photo_id) &&
            photo_stands(run.conn, batch[j].merge->kept_photo_id))
            merge_with_rows(run, batch[j], *donors[j]);
    // A shared copy that went with the photo that took it, while another photo of its content in
    // the batch stayed (its file refused by the Trash after the commit, or its item never saved):
    // the rows of those that stayed no longer name the copy now in the Trash.
    for (const auto& [i, rel] : took) {
        if (!committed[i] || stayed[i] || !sent[i]) continue;
        std::vector<int64_t> stayed_photos;
        for (std::size_t j = 0; j < n; ++j)
            if (j != i && (!committed[j] || stayed[j]))
                if (const auto* p = std::get_if<LibraryPhotoTarget>(&batch[j].target)) stayed_photos.push_back(p->photo_id);
        // The copy's own record says whether it went, and as what bytes.
        const fs::path place = run.root / std::string(core::trim_white_space(rel));
        const auto copy = std::find_if(collected.begin(), collected.end(), [&](const Collected& c) {
            return c.item == i && path_key(c.path) == path_key(place);
        });
        if (copy == collected.end() || !copy->send_id) continue;
        if (auto forgot = library::forget_copy_gone_with_another(run.conn, run.root, stayed_photos, rel,
                                                                 *copy->send_id, copy->hash);
            !forgot)
            run.outcome.record_failure(fmt::format("the rows of a photo that stayed still name {}, which went to the "
                                                   "Trash with another photo of the same picture ({}); the thumbnail "
                                                   "rebuild makes its own again",
                                                   rel, forgot.error()));
    }
    // A held file that stayed once a photo of its content took their shared thumbnail along has
    // it made again from its own file: nothing else would, and the review page would show none.
    if (!took.empty())
        for (std::size_t j = 0; j < n; ++j) {
            if (!std::holds_alternative<HeldReviewTarget>(batch[j].target) || (committed[j] && !stayed[j])) continue;
            // Its rows given back come under a new id: the hold is found by the file it names.
            for (const auto& f : batch[j].files) {
                if (f.artifact || f.companion) continue;
                auto st = run.conn.prepare(
                    "SELECT held_rel_path, size, COALESCE(hash,'') FROM review_queue WHERE held_rel_path=?1 AND "
                    "raw_linked=0");
                if (!st) continue;
                st->bind(1, library::rel_path_under(run.root, f.path));
                if (auto row = st->step(); !row || !*row) continue;
                (void)thumbs::make_held_thumbnail(
                    run.conn, removal_roots(run.root, run.settings),
                    (run.settings ? settings::thumbs_dir(*run.settings) : std::nullopt)
                        .value_or(run.root / ".orrerium/thumbs"),
                    st->column_text(0), static_cast<uint64_t>(std::max<int64_t>(st->column_int(1), 0)),
                    st->column_text(2));
            }
        }
    for (std::size_t k = 0; k < refusals.size(); ++k) {
        const auto& why = kept_back[refusal_item[k]];
        run.outcome.record_failure(
            why ? fmt::format("{} \u2014 it is still in your library, but its catalog entry could not be put back "
                              "({}){}",
                              refusals[k], *why, run.entry ? "; undoing this action brings it back" : "")
                : fmt::format("{} \u2014 it stays in your library with its catalog entry", refusals[k]));
    }
    // What went without a record to mark (a file deleted by someone else as it was being parked).
    add_counter(run.conn, "files_ever_recycled", run.outcome.files_recycled - files_before - counted_files);
    add_counter(run.conn, "bytes_ever_reclaimed", run.outcome.bytes_freed - bytes_before - counted_bytes);
    return n - cut;
}

namespace {

// A derived copy named by a content hash no row uses any more, proven before it goes by the row
// a removed photo kept for it (its length, and its hash when its writer recorded one).
struct Derived {
    fs::path path;
    file_guard::Proven proof;
};

// The stamp of the proven file: the disposer sends or deletes it only while its name still
// leads to that very file, unchanged, looked at right before it goes.
std::optional<platform::FileStamp> stamp_of_derived(const Derived& d) {
    const file_guard::Identity id = d.proof.identity();
    return platform::FileStamp{id.device, id.inode, id.size, id.mtime_ns};
}

void recycle_derived_file(MassRun& run, const Derived& d) {
    if (auto same = d.proof.still_the_same(); !same) {
        run.outcome.record_failure(same.error().sentence);
        return;
    }
    if (auto sent = run.disposer.dispose_stamped({d.path}, {stamp_of_derived(d)}); sent || gone(d.path)) {
        ++run.outcome.files_recycled;
    } else {
        run.outcome.record_failure(fmt::format("could not recycle the derived file {}: {} \u2014 it is still on disk "
                                               "and Verify will offer it again as an orphan",
                                               d.path.string(), sent.error()));
    }
}

void recycle_derived_batch(MassRun& run, std::vector<Derived>& batch, uint64_t& swept, uint64_t to_sweep) {
    std::erase_if(batch, [&](const Derived& d) {
        if (auto same = d.proof.still_the_same(); !same) {
            run.outcome.record_failure(same.error().sentence);
            return true;
        }
        return false;
    });
    std::vector<fs::path> paths;
    std::vector<std::optional<platform::FileStamp>> stamps;
    for (const auto& d : batch) {
        paths.push_back(d.path);
        stamps.push_back(stamp_of_derived(d));
    }
    auto refused = quota_refusal(run, paths);
    if (refused) {
        run.outcome.record_failure(fmt::format(
            "Trash refused {} derived file(s): {} \u2014 they are still on disk and Verify will offer them again as "
            "orphans",
            paths.size(), refused->substr(kQuotaRefusedMarker.size())));
    } else if (run.staging) {
        // Into the very folder the run made, each copy renamed through the folder it was proven
        // in and only while its name still leads to the file proven: a file put at its name
        // after the proof stays where it is. A copy that cannot be staged goes the direct way,
        // which looks again first.
        auto into = library::hold_folder_in_library(run.root, *run.staging, /*make=*/false);
        const bool ours = into && run.staging_id && into->id() == run.staging_id;
        for (auto& d : batch) {
            std::string hash = d.proof.hash();
            if (hash.empty())
                if (auto h = d.proof.content_hash()) hash = *h;
            const std::string name = ours && !hash.empty() ? staged_name(run.staged.fetch_add(1), d.path, hash) : "";
            if (!name.empty() && file_acts::rename_proven(d.proof, *into, name) == 0) {
                run.parked_to_go.insert(name);
                ++run.outcome.files_recycled;
            } else {
                recycle_derived_file(run, d);
            }
        }
    } else if (!paths.empty() && run.disposer.dispose_stamped(paths, stamps)) {
        for (const auto& d : batch)
            if (gone(d.path)) ++run.outcome.files_recycled;
    } else {
        // A batch the Trash refused put back what it had taken of it: those copies are proven
        // again by their bytes before each goes on its own.
        for (auto& d : batch) {
            (void)file_guard::prove_again(d.proof);
            recycle_derived_file(run, d);
        }
    }
    swept += batch.size();
    core::Json extra = core::Json::object();
    extra["phase"] = "tidying";
    extra["swept"] = swept;
    extra["to_sweep"] = to_sweep;
    report_outcome(run, run.done_now(), std::move(extra));
}

}  // namespace

void tidy_after_recycle(MassRun& run) {
    std::vector<std::string> hashes = run.freed_hashes;
    std::sort(hashes.begin(), hashes.end());
    hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
    std::set<std::string> left;
    for (const auto& p : run.left_copies) left.insert(path_key(p));
    const auto roots = removal_roots(run.root, run.settings);
    std::vector<Derived> derived;
    std::set<std::string> taken;
    for (const auto& hash : hashes) {
        if (hash.size() < 2) continue;
        // Only a copy a removed row records is the program's, at the name its row gives (a copy
        // that took a name of its own because a file stood at the cache's name included): a file
        // at a cache name that no row records, another program's or one whose row was never
        // written, stays where it is.
        for (const auto& copy : run.freed_copies) {
            const fs::path p = run.root / std::string(core::trim_white_space(copy.rel_path));
            if (copy.tier == "original_copy" || !p.filename().string().starts_with(hash)) continue;
            // It goes once the catalog no longer accounts for it, by the rule the removal left
            // it by: another row naming it (another photo's) keeps it as surely as a photo, a
            // held file or an archived duplicate of its bytes does. A catalog that cannot say
            // keeps it too.
            auto accounted = library::derived_copy_accounted_for(run.conn, run.root, copy.rel_path, hash);
            if (!accounted || *accounted) continue;
            if (!taken.insert(path_key(p)).second) continue;
            if (left.contains(path_key(p)) || kept_copy::look_at(p) == kept_copy::Standing::Gone) continue;
            auto proven = file_guard::prove_artifact(roots, copy, file_guard::Act::Recycle);
            if (!proven) {
                if (proven.error().kind != file_guard::Refusal::Kind::Missing)
                    run.outcome.record_failure(proven.error().sentence);
                continue;
            }
            derived.push_back({p, std::move(*proven)});
        }
    }
    if (derived.size() > run.stream_files) open_recycle_staging(run);

    const bool already_stopping = run.stop.load() || run.pause.load();
    uint64_t swept = 0;
    const uint64_t to_sweep = derived.size();
    std::vector<Derived> pending;
    bool cut_short = false;
    for (auto& d : derived) {
        pending.push_back(std::move(d));
        if (pending.size() < kBatchWeight) continue;
        if (!already_stopping && (run.stop.load() || run.pause.load())) {
            cut_short = true;
            break;
        }
        recycle_derived_batch(run, pending, swept, to_sweep);
        pending.clear();
    }
    if (!cut_short && !pending.empty() && (already_stopping || !(run.stop.load() || run.pause.load())))
        recycle_derived_batch(run, pending, swept, to_sweep);

    if (!run.staging) return;
    std::error_code ec;
    if (!fs::is_directory(*run.staging, ec)) return;
    const bool empty = fs::is_empty(*run.staging, ec);
    if (ec || empty) {
        // Only the very folder the run made, while it is empty: another one put at its name stays.
        if (auto parent = library::hold_folder_in_library(run.root, run.staging->parent_path()); parent && run.staging_id)
            (void)file_acts::remove_made_folder(*parent, {run.staging->filename().string(), *run.staging_id});
        return;
    }
    // The folder the run made goes whole only while it is that very folder: another one put at
    // its name (someone's files in it) stays.
    std::optional<platform::FileStamp> made;
    if (run.staging_id) {
        made = platform::FileStamp{};
        made->device = static_cast<dev_t>(run.staging_id->device);
        made->inode = static_cast<ino_t>(run.staging_id->inode);
        made->folder = true;
    }
    // Only the files the run parked there to go may go with it: a parked file its batch could not
    // save nor put back (another file took its name meanwhile) is still its photo's only copy,
    // and a file another program put there is not the run's. Either keeps the folder where it is,
    // where Undo and the launch's sweep still find what the run parked.
    std::optional<std::string> foreign;
    {
        std::error_code lec;
        for (fs::directory_iterator it(*run.staging, lec), end; !lec && it != end; it.increment(lec))
            if (!run.parked_to_go.contains(it->path().filename().string())) {
                foreign = it->path().filename().string();
                break;
            }
        if (lec && !foreign) foreign = fmt::format("entries it could not read ({})", lec.message());
    }
    if (foreign)
        run.outcome.errors.push_back(fmt::format("did not recycle staging folder {}: it holds {}, which this run did "
                                                 "not park there to go, so the folder was left where it is",
                                                 run.staging->string(), *foreign));
    else if (!made)
        run.outcome.errors.push_back(fmt::format("did not recycle staging folder {}: Orrerium has no record of the "
                                                 "folder it made, so it was left where it is",
                                                 run.staging->string()));
    else if (auto sent = run.disposer.dispose_stamped({*run.staging}, {made}); !sent)
        // Always kept, beyond the cap and without counting: the folder holds the whole run.
        run.outcome.errors.push_back(
            fmt::format("could not recycle staging folder {}: {}", run.staging->string(), sent.error()));
}

void observe_batches(std::function<void(BatchStep)> observer) { batch_observer() = std::move(observer); }

std::string mass_action_summary(std::string_view action_code, const MassOutcome& outcome,
                                std::optional<int64_t> items) {
    enum class Noun { Photo, Copy, File };
    struct Label {
        std::string_view code, text;
        Noun noun;
    };
    static const Label labels[] = {{"delete_photo", "Deleted a photo", Noun::Photo},
                                   {"delete_folder", "Deleted a folder's photos", Noun::Photo},
                                   {"delete_import", "Deleted an import", Noun::Photo},
                                   {"recycle_memes", "Recycled flagged memes", Noun::Photo},
                                   {"empty_archive", "Emptied the duplicates archive", Noun::Copy},
                                   {"apply_keep", "Applied the keep rule to duplicate groups", Noun::Copy},
                                   {"triage_apply", "Approved a duplicate pattern", Noun::Copy},
                                   {"keep_only_best", "Kept the best copy of each duplicate set", Noun::Copy},
                                   {"recycle_all_duplicates", "Cleared out the duplicate copies", Noun::Copy},
                                   {"sweep_duplicates", "Swept the duplicate sets", Noun::Copy},
                                   {"recycle_meme_files", "Recycled meme-scan files", Noun::File},
                                   {"recycle_orphans", "Recycled files no photo names", Noun::File},
                                   {"resolve_group", "Resolved a duplicate set", Noun::Copy}};
    std::string_view label = "Ran a mass action";
    Noun noun = Noun::File;
    for (const auto& l : labels)
        if (l.code == action_code) {
            label = l.text;
            noun = l.noun;
        }
    const int64_t photos_or_files =
        noun == Noun::File || outcome.photos_removed == 0 ? outcome.files_recycled : outcome.photos_removed;
    // Photos whose files had gone before the run came to them: their rows went, and nothing else.
    if (outcome.files_recycled == 0 && outcome.photos_removed > 0 && noun != Noun::File) {
        const int64_t n = outcome.photos_removed;
        return fmt::format("{} \u2014 {} {} removed, {} files already gone", label, n,
                           noun == Noun::Photo ? (n == 1 ? "photo" : "photos") : (n == 1 ? "copy" : "copies"),
                           n == 1 ? "its" : "their");
    }
    const int64_t n = items ? *items : photos_or_files;
    const std::string_view word = noun == Noun::Photo  ? (n == 1 ? "photo" : "photos")
                                  : noun == Noun::Copy ? (n == 1 ? "copy" : "copies")
                                                       : (n == 1 ? "file" : "files");
    return fmt::format("{} \u2014 {} {} sent to the Trash", label, n, word);
}

void count_earlier_runs(MassRun& run) {
    if (!run.job_id) return;
    // A run that ended just before a kill cut the job off closed its entry and forgot its
    // sends: what it sent is told by its entry's undo items, each file that left with its
    // size (the resumed run goes on writing that entry).
    // The entry the resumed run goes on writing, by the journal's one rule for it.
    const std::optional<int64_t> closed_entry =
        run.action_code ? journal::closed_job_entry(run.conn, *run.job_id, *run.action_code, std::nullopt) : std::nullopt;
    if (closed_entry) {
        if (auto st = run.conn.prepare("SELECT COUNT(*), COALESCE(SUM(file_bytes), 0) FROM undo_items WHERE "
                                       "journal_id=?1 AND file_real_path IS NOT NULL")) {
            st->bind(1, *closed_entry);
            if (auto row = st->step(); row && *row) {
                run.outcome.files_recycled += st->column_int(0);
                run.outcome.bytes_freed += st->column_int(1);
            }
        }
        // The items it took: a photo whose file and thumbnail went is one.
        if (auto st = run.conn.prepare(
                "SELECT COUNT(*) FROM undo_items WHERE file_real_path IS NOT NULL AND json_extract(row_json, '$.kind') IN "
                "('photo','duplicate','review_reinsert') AND journal_id=?1")) {
            st->bind(1, *closed_entry);
            if (auto row = st->step(); row && *row) run.items_removed += st->column_int(0);
        }
    } else {
        // The items they sent: a photo whose file and thumbnail went is one.
        const send_record::Sent sent = send_record::sent_by_job(run.conn, *run.job_id);
        run.outcome.files_recycled += sent.files;
        run.outcome.bytes_freed += sent.bytes;
        run.items_removed += sent.items;
    }
    // The photos the earlier runs removed are the photo items of the job's entry, still open
    // or closed as above.
    if (auto st = run.conn.prepare(
            "SELECT COUNT(*) FROM undo_items WHERE journal_id=(SELECT id FROM undo_journal WHERE source_job_id=?1 AND "
            "state IN ('open','restorable') ORDER BY id DESC LIMIT 1) AND json_extract(row_json, '$.kind')='photo'")) {
        st->bind(1, *run.job_id);
        if (auto row = st->step(); row && *row) run.outcome.photos_removed += st->column_int(0);
    }
}

void reopen_closed_entry(MassRun& run) {
    if (!run.job_id || !run.action_code || run.entry_tried) return;
    if (!journal::closed_job_entry(run.conn, *run.job_id, *run.action_code, std::nullopt)) return;
    const auto entry = journal::reopen_job_entry(run.conn, *run.job_id, *run.action_code, std::nullopt);
    if (!entry) return;
    run.entry = entry;
    run.entry_tried = true;
}

void forget_sends(MassRun& run) {
    // A record not marked sent names a file still at its place whose rows are gone (an item
    // that stayed has its record taken away with its rows given back): it stays for the
    // launch to finish, or the file would be left in the library with no row and nothing
    // saying it was leaving. Among them: what another program began (that program's to
    // finish), and what an earlier run of this job left when its folder could not be reached
    // (a folder moved away and not yet back).
    send_record::forget_sent(run.conn, run.recorded_sends, run.job_id);
    run.recorded_sends.clear();
}

namespace {

// A recorded file left to send, with the span of its item's undo items.
struct PendingSend : send_record::Send {
    UndoSpan span;
};

// Whether an undo brought the item's rows back meanwhile (from another program, which found
// its files still in place): its removal is over, and its files stay.
bool undone_meanwhile(catalog::Connection& conn, const PendingSend& first) {
    if (!first.journal_id || first.span.last <= first.span.after) return false;
    auto st = conn.prepare("SELECT COUNT(*) FROM undo_items WHERE journal_id=?1 AND seq>?2 AND seq<=?3 AND restored=1");
    if (!st) return false;
    st->bind(1, *first.journal_id).bind(2, first.span.after).bind(3, first.span.last);
    auto row = st->step();
    return row && *row && st->column_int(0) > 0;
}

// An entry its run closed before a launch finished items of it (a job that ended while the
// launch had left them for later, their folder away or the Trash not listed): its summary, and
// the counts its job reports, say again what went, now that those items went or stayed. `files`
// and `bytes`: what the launch found or sent of it. Told by the entry's undo items, as a
// resumed job counts an entry it goes on writing: the items whose own file went, and the photos
// among them; an item still left for later is not counted yet.
void retell_closed_entry(catalog::Connection& conn, int64_t entry, int64_t files, int64_t bytes) {
    std::string action;
    std::optional<int64_t> job;
    {
        auto st = conn.prepare("SELECT action, source_job_id FROM undo_journal WHERE id=?1 AND state='restorable'");
        if (!st) return;
        st->bind(1, entry);
        auto row = st->step();
        if (!row || !*row) return;
        action = st->column_text(0);
        job = st->column_opt_int(1);
    }
    std::string waiting;
    for (const int64_t id : send_record::unsent_undo_items(conn)) waiting += (waiting.empty() ? "" : ",") + std::to_string(id);
    const auto count = [&](std::string_view where) -> int64_t {
        auto n = conn.query_int(fmt::format("SELECT COUNT(*) FROM undo_items WHERE journal_id={} AND restored=0 AND id NOT "
                                            "IN ({}) AND {}",
                                            entry, waiting, where));
        return n && *n ? **n : 0;
    };
    if (auto any = conn.query_int(fmt::format("SELECT COUNT(*) FROM undo_items WHERE journal_id={}", entry));
        any && any->value_or(0) == 0) {
        journal::close_journal_entry(conn, entry, "");  // nothing of it left: the entry goes
        return;
    }
    const int64_t items = count("file_real_path IS NOT NULL AND json_extract(row_json, '$.kind') IN "
                                "('photo','duplicate','review_reinsert','plain_file')");
    MassOutcome told;
    told.photos_removed = count("json_extract(row_json, '$.kind')='photo'");
    told.files_recycled = count("file_real_path IS NOT NULL");
    if (job)
        if (auto text = conn.query_text(fmt::format("SELECT progress_json FROM jobs WHERE id={}", *job)); text && *text) {
            core::Json progress = core::Json::parse(**text, nullptr, false);
            if (progress.is_object() && progress.value("files_recycled", core::Json()).is_number_integer()) {
                told.files_recycled = progress["files_recycled"].get<int64_t>() + files;
                progress["files_recycled"] = told.files_recycled;
                progress["bytes_freed"] = progress.value("bytes_freed", int64_t{0}) + bytes;
                progress["photos_removed"] = told.photos_removed;
                if (auto up = conn.prepare("UPDATE jobs SET progress_json=?2 WHERE id=?1")) {
                    up->bind(1, *job).bind(2, progress.dump());
                    (void)up->run();
                }
            }
        }
    if (auto up = conn.prepare("UPDATE undo_journal SET summary=?2 WHERE id=?1")) {
        up->bind(1, entry).bind(2, mass_action_summary(action, told, items));
        (void)up->run();
    }
}

}  // namespace

SendRecovery settle_interrupted_sends(catalog::Connection& conn, const fs::path& root, const settings::Settings& s) {
    SendRecovery out;
    const std::string own = act_owner::own_data_home();
    adopt_own_data_home(conn, own);
    std::map<int64_t, std::vector<PendingSend>> items;
    {
        auto unsent = send_record::unsent(conn);
        if (!unsent) {
            out.notes.push_back("the files a removal left to send could not be read: " + unsent.error());
            return out;
        }
        for (auto& r : *unsent) {
            PendingSend p{std::move(r), UndoSpan{}};
            p.span = UndoSpan{p.undo_after.value_or(0), p.undo_last.value_or(0)};
            items[p.item].push_back(std::move(p));
        }
    }
    const RecycleBinDisposer to_trash;
    const PermanentDisposer outright;
    const RowsBack rows_back{conn, root, &s, nullptr, std::nullopt};
    send_record::TrashLookup lookup(trash_lister());
    std::map<std::string, int64_t> left_for;  // another program's data home: its items left here
    // Entries their runs closed whose items this launch finishes: what it found or sent of each.
    struct Finished {
        int64_t files = 0, bytes = 0;
    };
    std::map<int64_t, Finished> retold;
    for (const auto& [item, files] : items) {
        const PendingSend& first = files.front();
        const auto finished = [&](const std::vector<int64_t>& went_ids) {
            if (!first.journal_id) return;
            if (!retold.contains(*first.journal_id)) {
                auto st = conn.prepare("SELECT 1 FROM undo_journal WHERE id=?1 AND state='restorable'");
                if (!st) return;
                st->bind(1, *first.journal_id);
                if (auto row = st->step(); !row || !*row) return;
            }
            Finished& f = retold[*first.journal_id];
            for (const auto& file : files)
                if (std::find(went_ids.begin(), went_ids.end(), file.id) != went_ids.end()) {
                    ++f.files;
                    f.bytes += static_cast<int64_t>(file.bytes);
                }
        };
        // A removal another program began is that program's to finish: its files go to the
        // Trash that program sends to, where its user finds them and its undo looks, not to
        // this program's (another account's, perhaps, which that user cannot open). They stay
        // where they are, still recorded, until it opens this library again.
        if (!act_owner::is_own(first.data_home, own)) {
            ++out.left;
            ++left_for[*first.data_home];
            out.notes.push_back(fmt::format("left the removal of {} for the program that began it (its data is at {}): "
                                            "it sends the file{} to its own Trash when it next opens this library",
                                            first.path.string(), *first.data_home, files.size() == 1 ? "" : "s"));
            continue;
        }
        if (undone_meanwhile(conn, first)) {
            out.notes.push_back(fmt::format("{} stays in the library: its removal was undone before it was finished",
                                            first.path.string()));
            (void)send_record::drop_item(conn, item);
            continue;
        }
        std::vector<int64_t> went;
        std::vector<std::pair<int64_t, platform::TrashSlot>> placed;
        std::vector<const PendingSend*> to_send;
        bool wait = false, other = false;
        std::optional<fs::path> unrecorded;  // a file nothing recorded the bytes of
        // Files gone from their places that the Trash does not hold: nothing shows this removal
        // sent them (another program moved them away, or deleted them), so they do not count
        // as sent, and an item none of whose files reached the Trash keeps its rows.
        std::vector<const PendingSend*> vanished;
        // Files at their places that do not go (not the very file recorded, or nothing recorded
        // their bytes), and whether the item's own file is in the Trash, found by the file it is.
        std::vector<const PendingSend*> at_home;
        std::optional<fs::path> own_went;
        bool trash_unseen = false;
        // The files the Trash holds from this removal, found there by the files they are.
        struct InTrash {
            const PendingSend* file = nullptr;
            platform::TrashSlot slot;
            bool derived_copy = false;
        };
        std::vector<InTrash> in_trash;
        for (const auto& f : files) {
            const send_record::Judged judged = send_record::judge(conn, root, f, lookup);
            switch (judged.kind) {
                case send_record::Judged::Kind::Went:
                    went.push_back(f.id);
                    if (f.undo_item && judged.slot) placed.emplace_back(*f.undo_item, *judged.slot);
                    if (judged.slot) in_trash.push_back({&f, *judged.slot, judged.derived_copy});
                    if (judged.own_file) own_went = f.path;
                    break;
                case send_record::Judged::Kind::Vanished: vanished.push_back(&f); break;
                // Where it went cannot be told now, or its folder cannot be reached: it waits for
                // a later launch.
                case send_record::Judged::Kind::Waits:
                    wait = true;
                    trash_unseen = trash_unseen || judged.trash_unseen;
                    break;
                case send_record::Judged::Kind::Stands: to_send.push_back(&f); break;
                // Another file at its place, and the one recorded perhaps in the Trash: the item's own
                // file found there went, whatever was put at its place since.
                case send_record::Judged::Kind::Unrecorded:
                    unrecorded = f.path;
                    at_home.push_back(&f);
                    if (judged.slot) in_trash.push_back({&f, *judged.slot, judged.derived_copy});
                    if (judged.slot && judged.own_file) own_went = f.path;
                    break;
                case send_record::Judged::Kind::Other:
                    other = true;
                    at_home.push_back(&f);
                    if (judged.slot) in_trash.push_back({&f, *judged.slot, judged.derived_copy});
                    if (judged.slot && judged.own_file) own_went = f.path;
                    break;
            }
        }
        if (wait) {
            ++out.left;
            out.notes.push_back(fmt::format("left the removal of {} for later: {}", files.front().path.string(),
                                            trash_unseen ? "the Trash cannot be looked at now, so where its files "
                                                           "went cannot be told"
                                                         : "its folder cannot be reached now"));
            continue;
        }
        // A photo whose rows were to go once its files had: its row still stands.
        const auto standing = first.journal_id && first.span.last > first.span.after
                                  ? photo_still_standing(conn, *first.journal_id, first.span)
                                  : std::nullopt;
        // An item that keeps its rows (its own file stayed, or came back) keeps its files too: what
        // of it the Trash took before the kill (a side file, a thumbnail) goes back to its place,
        // only as the bytes recorded of it and never over a file standing there, so that the rows
        // that name it name it there, and nothing of the photo is left in the Trash with nothing
        // to name it. A side file that cannot go back now keeps the whole item recorded, its undo
        // item naming where the Trash holds it, for a later launch to try again; a derived copy
        // that cannot is made again from the photo.
        const auto bring_home = [&]() -> bool {
            std::vector<std::string> stuck;
            // A side file beside a photo filed into a folder the settings set outside the library
            // goes back through the folder walked from that settings folder, never through a link
            // put at a dated folder's name there.
            const trash_acts::WayBack way{root, library::outside_folders(root, s)};
            std::vector<std::pair<int64_t, platform::TrashSlot>> still_there;
            for (const auto& t : in_trash) {
                const auto recorded = send_record::recorded_bytes(conn, root, *t.file);
                auto home = recorded ? restore_holding_on_worker(t.slot.trash, t.slot.id, t.file->path, recorded->bytes,
                                                                 recorded->hash, way)
                                     : Status(fail(fmt::format("nothing recorded the content of {}", t.file->path.string())));
                if (home) {
                    std::erase(went, t.file->id);
                    out.notes.push_back(fmt::format("{} came back from the Trash to its place beside its photo, which "
                                                    "stays in the library",
                                                    t.file->path.string()));
                    continue;
                }
                if (t.derived_copy) {
                    out.notes.push_back(fmt::format("{} stays in the Trash and is made again from its photo: {}",
                                                    t.file->path.string(), home.error()));
                    continue;
                }
                stuck.push_back(fmt::format("{} ({})", t.file->path.string(), home.error()));
                if (t.file->undo_item) still_there.emplace_back(*t.file->undo_item, t.slot);
            }
            in_trash.clear();
            if (stuck.empty()) return true;
            record_placements(conn, still_there);
            ++out.left;
            const std::string list = fmt::format("{}", fmt::join(stuck, "; "));
            out.notes.push_back(fmt::format("left the removal of {} for later: it stays in the library, and what of it "
                                            "the Trash holds could not go back to its place: {}",
                                            first.path.string(), list));
            out.told.push_back(fmt::format(
                "{} was being removed when Orrerium was cut short, and it is back in the library now; what the "
                "removal sent of it to the Trash could not be put back at its place yet: {}. It stays in the Trash, "
                "named by the removal's undo; Orrerium tries again when it next starts.",
                first.path.string(), list));
            return false;
        };
        const auto back = [&](const std::string& why, std::optional<std::string> said = std::nullopt) {
            if (!bring_home()) return;
            finished({});
            const auto note = [&] {
                return said ? *said
                            : fmt::format("{} stayed in the library with its catalog entry: {}", first.path.string(), why);
            };
            if (standing) {
                // Its rows never went: only its record leaves the entry.
                if (auto withdrawn = withdraw_item(conn, *first.journal_id, first.span, item); !withdrawn) {
                    ++out.left;
                    out.notes.push_back(fmt::format("{} stayed in the library with its catalog entry, but its record "
                                                    "could not be taken out of the undo: {}",
                                                    first.path.string(), withdrawn.error()));
                    return;
                }
                ++out.rows_back;
                out.notes.push_back(note());
                return;
            }
            // The item's files stay in the library: its rows come back from its undo items.
            if (!first.journal_id || first.span.last <= first.span.after) {
                ++out.left;
                out.notes.push_back(fmt::format("{} stayed in the library and no record of its rows was kept: {}",
                                                first.path.string(), why));
                (void)send_record::drop_item(conn, item);
                return;
            }
            if (auto given = give_rows_back(rows_back, *first.journal_id, first.span, item, first.duplicate); !given) {
                ++out.left;
                out.notes.push_back(fmt::format("{} stayed in the library, but its catalog entry could not be put back "
                                                "({}); undoing that action brings it back",
                                                first.path.string(), given.error()));
                return;
            }
            ++out.rows_back;
            out.notes.push_back(note());
        };
        // The item went where its own file went. Its own file is in the Trash, found there by the
        // file it is: the item counts as sent, its rows go (or stay gone) and its undo item keeps
        // that file. What stands at the place of another of its files and is not the file recorded
        // (a thumbnail or side file taken back out of the Trash, another file put there) stays
        // where it is, and the undo no longer promises it.
        std::vector<const PendingSend*> kept_out;
        const auto keep_out = [&](const std::vector<const PendingSend*>& staying, std::string_view why) {
            for (const auto* f : staying) {
                kept_out.push_back(f);
                send_record::drop(conn, f->id);
                out.notes.push_back(fmt::format("{} stays where it is, no longer part of the removal of {}, which went "
                                                "to the Trash: {}",
                                                f->path.string(), own_went->string(), why));
            }
            std::set<std::string> leaving;
            for (const auto& f : files)
                if (std::find(kept_out.begin(), kept_out.end(), &f) == kept_out.end() &&
                    std::find(vanished.begin(), vanished.end(), &f) == vanished.end())
                    leaving.insert(path_key(f.path));
            if (first.journal_id) journal_without_unsent_files(conn, *first.journal_id, first.span, leaving);
        };
        if (own_went && !at_home.empty()) {
            // What the Trash holds of it went with it, whatever another program put at its place
            // since: its undo item keeps it there.
            for (const auto& t : in_trash) {
                if (std::find(at_home.begin(), at_home.end(), t.file) == at_home.end()) continue;
                went.push_back(t.file->id);
                if (t.file->undo_item) placed.emplace_back(*t.file->undo_item, t.slot);
                std::erase(at_home, t.file);
            }
            if (!at_home.empty())
                keep_out(at_home, "what stands there is not the file the removal recorded as it was (another file, "
                                  "that file rewritten, or that file taken back out of the Trash)");
            other = false;
            unrecorded.reset();
        }
        if (other) {
            // Another file stands where one of the item's files was: it is not the run's to send.
            back("what stands where the removal left one of its files is not the file it recorded as it was (another "
                 "file, that file rewritten, or that file moved away and back since, as one taken back out of the "
                 "Trash is)");
            continue;
        }
        if (unrecorded) {
            back(fmt::format("nothing recorded the content of {} when it was about to go, and its place, length and "
                             "times are no proof that the file there is the one the removal proved, so it was left "
                             "as it is",
                             unrecorded->string()));
            continue;
        }
        if (!vanished.empty() && went.empty()) {
            // Nothing of the item reached the Trash: its rows stay (or come back), naming where
            // its files were, and what still stands of it stays with them.
            const std::string where = vanished.front()->path.string();
            const std::string said = fmt::format(
                "{} was not sent to the Trash: it had gone from its place before Orrerium started again and the Trash "
                "does not hold it (another program moved or deleted it), so its photo keeps its catalog entry",
                where);
            const int64_t before = out.rows_back;
            back(said, said);
            if (out.rows_back > before)
                out.told.push_back(fmt::format(
                    "{} was being removed when Orrerium was cut short, but it had left its place without going to the "
                    "Trash (another program moved or deleted it): its photo stays in the catalog, and its file is "
                    "missing until it is put back.",
                    where));
            continue;
        }
        if (!vanished.empty()) {
            // Part of the item reached the Trash: it left, and so do its rows; a file that did not
            // go there is not promised by its undo item, and its record ends.
            std::set<std::string> leaving;
            for (const auto& f : files)
                if (std::find(vanished.begin(), vanished.end(), &f) == vanished.end() &&
                    std::find(kept_out.begin(), kept_out.end(), &f) == kept_out.end())
                    leaving.insert(path_key(f.path));
            if (first.journal_id) journal_without_unsent_files(conn, *first.journal_id, first.span, leaving);
            for (const auto* f : vanished) {
                send_record::drop(conn, f->id);
                out.notes.push_back(fmt::format("{} was not sent to the Trash: it had gone from its place and the "
                                                "Trash does not hold it (another program moved or deleted it); the "
                                                "rest of its removal went",
                                                f->path.string()));
            }
        }
        if (!to_send.empty()) {
            std::vector<fs::path> paths;
            std::vector<std::optional<platform::FileStamp>> stamps;
            for (const auto* f : to_send) {
                paths.push_back(f->path);
                stamps.push_back(send_record::stamp_of(f->identity));
            }
            const Disposer& disposer = first.permanent ? static_cast<const Disposer&>(outright) : to_trash;
            std::vector<platform::TrashSlot> slots;
            auto sent = disposer.dispose_traced(paths, stamps, slots);
            place_sent(slots, to_send, placed);
            const bool all_gone =
                std::all_of(to_send.begin(), to_send.end(), [](const PendingSend* f) { return gone(f->path); });
            if (!all_gone && std::none_of(to_send.begin(), to_send.end(), [](const PendingSend* f) { return gone(f->path); })) {
                if (!own_went) {
                    back(sent ? std::string("the Trash did not take it") : sent.error());
                    continue;
                }
                keep_out(to_send, fmt::format("the Trash did not take it ({})",
                                              sent ? std::string("it was passed over") : sent.error()));
                to_send.clear();
            }
            for (const auto* f : to_send)
                if (gone(f->path)) went.push_back(f->id);
            out.sent += static_cast<int64_t>(to_send.size());
        }
        if (standing && !went.empty()) {
            // Its files went: its rows follow now, as the run would have removed them.
            if (auto removed = remove_standing_photo(conn, *standing, first.journal_id, first.job_id, went, placed); !removed) {
                ++out.left;
                out.notes.push_back(fmt::format("{} went to the Trash, but its catalog entry could not be removed: {}",
                                                first.path.string(), removed.error()));
            } else {
                finished(went);
            }
            continue;
        }
        mark_sent(conn, went, placed);
        finished(went);
    }
    for (const auto& [home, n] : left_for)
        out.told.push_back(fmt::format(
            "Orrerium with its data at {} was removing {} item{} from this library when it was cut short: {} where "
            "{}, out of the catalog, until that program opens the library again and sends {} to its own Trash.",
            home, n, n == 1 ? "" : "s", n == 1 ? "it stays" : "they stay", n == 1 ? "it is" : "they are",
            n == 1 ? "it" : "them"));

    // A command cut short (one photo, one group) ends its entry now, with what it sent.
    for (const auto& [entry, sent] : send_record::sent_by_commands(conn, own)) {
        std::string action;
        {
            // Read and let go before the entry is closed: a write begun on top of a read still
            // open is refused at once by a moment's lock on the catalog.
            auto st = conn.prepare("SELECT action FROM undo_journal WHERE id=?1 AND state='open'");
            if (!st) continue;
            st->bind(1, entry);
            auto row = st->step();
            if (!row || !*row) continue;
            action = st->column_text(0);
        }
        MassOutcome done;
        done.files_recycled = sent.files;
        journal::close_journal_entry(conn, entry, mass_action_summary(action, done, sent.items));
    }
    // A delete (a photo, or one archived copy) or a group's resolution cut short before it
    // committed anything left its entry open and empty (or, cut short after its removals,
    // holding them): it is over too (an empty entry is taken away, one with items offered). Left
    // open, an empty one would stand as the undo on offer, an interruption with nothing to bring
    // back, for good. (The archive's emptying as a whole is a job, whose entry its job ends.)
    // A video move-out's entry is not one of them: it moved its videos out, sent nothing, and
    // stays open for the move-out's next start to go on in (one move-out, one undo).
    // One whose files another program is still to send is that program's to end.
    std::vector<std::pair<int64_t, std::string>> open_commands;
    const std::set<int64_t> left_to_others = send_record::entries_left_to_others(conn, own);
    if (auto st = conn.prepare("SELECT id, action FROM undo_journal WHERE state='open' AND source_job_id IS NULL AND "
                               "plan_id IS NULL AND action IN ('delete_photo','resolve_group','empty_archive') AND NOT EXISTS (SELECT 1 "
                               "FROM undo_items i WHERE i.journal_id=undo_journal.id AND instr(i.row_json, "
                               "'\"kind\":\"video_moved_out\"') > 0)")) {
        for (;;) {
            auto row = st->step();
            if (!row || !*row) break;
            if (!left_to_others.contains(st->column_int(0))) open_commands.emplace_back(st->column_int(0), st->column_text(1));
        }
    }
    for (const auto& [entry, action] : open_commands) {
        MassOutcome done;
        if (auto files = conn.query_int(fmt::format(
                "SELECT COUNT(*) FROM undo_items WHERE journal_id={} AND file_real_path IS NOT NULL", entry)))
            done.files_recycled = files->value_or(0);
        // Told by the photos and copies that went, not by their files.
        std::optional<int64_t> items;
        if (auto n = conn.query_int(fmt::format("SELECT COUNT(*) FROM undo_items WHERE journal_id={} AND file_real_path "
                                                "IS NOT NULL AND json_extract(row_json, '$.kind') IN ('photo','duplicate')",
                                                entry)))
            items = n->value_or(0);
        journal::close_journal_entry(conn, entry, mass_action_summary(action, done, items));
    }
    for (const auto& [entry, more] : retold) retell_closed_entry(conn, entry, more.files, more.bytes);
    // What is left to count belongs to a job that will resume; the rest is over.
    send_record::end_settled(conn);
    return out;
}

void register_send_settler() {
    static std::once_flag once;
    std::call_once(once, [] {
        move_intent::register_launch_settler_together(
            send_record::kKind, [](catalog::Connection& conn, const file_guard::Roots& roots,
                                   const settings::Settings& s, const std::vector<move_intent::Intent>&,
                                   move_intent::Recovery& out) {
                // The items' files are read from the store by the settling itself, which also
                // ends the items whose job is over once every file of theirs went.
                auto settled = settle_interrupted_sends(conn, roots.library, s);
                for (auto& line : settled.notes) out.notes.push_back("removal cut short: " + std::move(line));
                for (auto& line : settled.told) out.told.push_back(std::move(line));
            });
    });
}

}  // namespace recycle
