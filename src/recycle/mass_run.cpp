#include "recycle/mass_run.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "jobs/executor.h"
#include "library/file_guard.h"
#include "ledger/ledger.h"
#include "ledger/reasons.h"
#include "metamerge/metamerge.h"
#include "metadata/item_file.h"
#include "recycle/remove_item.h"
#include "recycle/row_proof.h"
#include "journal/journal.h"
#include "journal/snapshot.h"
#include "undo/restore_rows.h"

namespace recycle {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kProgressEvery = 25;

uint64_t sat_add(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

bool present(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

std::string path_key(const fs::path& p) { return p.lexically_normal().string(); }

// A file a meme scan found goes only while it is still the plain file of the size the scan
// saw: anything else may be another file by now, and stays (with its row) where it is.
bool candidate_as_scanned(MassRun& run, const ResolvedItem& item) {
    for (const auto& f : item.files) {
        struct stat st {};
        if (::lstat(f.path.c_str(), &st) != 0) continue;  // gone: counted as missing below
        if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != f.bytes) {
            run.outcome.record_failure(fmt::format(
                "{} changed since the scan found it ({} bytes then), so it was not recycled", f.path.string(),
                f.bytes));
            return false;
        }
    }
    return true;
}

// A rename that never replaces what stands at the destination.
Status rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return fail(std::strerror(errno));
    if (::link(from.c_str(), to.c_str()) != 0) return fail(std::strerror(errno));
    ::unlink(from.c_str());
    return {};
}

void add_counter(catalog::Connection& conn, const char* key, int64_t amount) {
    if (amount <= 0) return;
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
                ev.reason = fmt::format(ledger::reasons::kMassPhoto, w.verb, run.action_name, w.note);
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
                ev.reason = fmt::format(ledger::reasons::kMassArchivedDuplicate, w.verb, run.action_name, w.note);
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
    if (write) ledger::record_photo_event(run.conn, ev);
}

// A library photo is a duplicate removed only when it goes beside the copy its set keeps (its
// guard): the photos of an undone import, a folder or flagged memes are not duplicates.
bool counts_as_duplicate_removed(const ResolvedItem& item) {
    return std::holds_alternative<ArchivedDuplicateTarget>(item.target) ||
           (std::holds_alternative<LibraryPhotoTarget>(item.target) && item.guard.has_value()) ||
           std::holds_alternative<GroupMemberDuplicateTarget>(item.target);
}

// Merges the item's source into the kept photo; false (with the error recorded) when the
// merge itself failed, so the source must stay.
bool merge_before_leaving(MassRun& run, const ResolvedItem& item) {
    if (!item.merge) return true;
    std::optional<metamerge::MergeDonor> donor;
    if (auto* photo = std::get_if<MergeFromPhoto>(&item.merge->source))
        donor = metamerge::read_target_fields(run.conn, photo->photo_id);
    else
        donor = metadata::locate_item_file(run.conn, removal_roots(run.root, run.settings),
                                          std::get<MergeFromDuplicate>(item.merge->source).duplicate_id);
    if (!donor) return true;
    if (auto merged = metamerge::merge_fields(run.conn, item.merge->kept_photo_id, *donor, run.entry); !merged) {
        run.outcome.record_failure(fmt::format("metadata could not be merged into the copy being kept, so this "
                                               "duplicate was NOT recycled and nothing about it changed ({})",
                                               merged.error()));
        return false;
    }
    return true;
}

// The highest seq of the entry's undo items; 0 for none (or when it cannot be read).
int64_t last_undo_seq(catalog::Connection& conn, int64_t entry) {
    auto st = conn.prepare("SELECT COALESCE(MAX(seq), 0) FROM undo_items WHERE journal_id=?1");
    if (!st) return 0;
    st->bind(1, entry);
    auto row = st->step();
    return row && *row ? st->column_int(0) : 0;
}

// The undo items one item wrote, seq in (after, last].
struct UndoSpan {
    int64_t after = 0;
    int64_t last = 0;
};

// Gives an item whose file stayed in the library its rows back from the undo items it wrote,
// and takes those items out of the entry, all in one transaction: the entry then holds only
// what left. Fails, changing nothing, when the rows cannot all come back.
Status give_rows_back(MassRun& run, int64_t entry, UndoSpan span) {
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
        undo::RestoreItem item;
        item.snapshot = std::move(*snapshot);
        if (w.file) item.file_path = std::filesystem::path(*w.file);
        item.item_id = w.id;
        item.ready = true;
        auto back = undo::restore_item_rows(item, run.conn, run.root, settings, run.lookalikes);
        if (!back) return abandon(back.error());
        // Later items of the same removal find the rows this one brought back by this id.
        if (auto mark = run.conn.prepare("UPDATE undo_items SET restored_new_id=?2 WHERE id=?1")) {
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
    if (auto committed = run.conn.exec("COMMIT"); !committed) return abandon(committed.error());
    return {};
}

struct Collected {
    std::size_t item = 0;
    fs::path path;
    uint64_t bytes = 0;
    std::optional<fs::path> staged_at;
    // The proof that this is the file its row means, held open until the file leaves.
    std::optional<file_guard::Proven> proof;
};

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

std::string staged_name(uint64_t counter, const fs::path& file) {
    return fmt::format("{:08}_{}", counter, file.filename().string());
}

void open_recycle_staging(MassRun& run) {
    static std::atomic<uint64_t> attempts{0};
    if (run.staging) return;
    const fs::path parent = run.root / ".orrerium" / "staging";
    std::error_code ec;
    fs::create_directories(parent, ec);
    for (int i = 0; i < 64; ++i) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
        const fs::path folder = parent / fmt::format("recycle-{}-{}-{}", ::getpid(), ms, attempts.fetch_add(1));
        // Made new, never reused: another run's folder is not ours to fill.
        if (::mkdir(folder.c_str(), 0700) == 0) {
            run.staging = folder;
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
        if (run.resolved_files <= kStreamFiles && run.buffer.size() < kStreamItems) return std::nullopt;
        if (run.resolved_files > kStreamFiles) open_recycle_staging(run);
        run.streaming = true;
    } else if (!run.staging && run.resolved_files > kStreamFiles) {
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

    std::vector<bool> skip(n, false), interrupted(n, false);
    for (std::size_t i = 0; i < n; ++i)
        if (batch[i].guard && !present(*batch[i].guard)) {
            run.outcome.record_failure(fmt::format("kept file missing, group member NOT recycled (guard: {})",
                                                   batch[i].guard->string()));
            skip[i] = true;
        }

    // First pass: who goes, and which of their files are still there.
    std::vector<Collected> collected;
    std::size_t visited = 0, cut = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (skip[i]) continue;
        if (run.stop.load() || run.pause.load()) {
            interrupted[i] = true;
            ++cut;
            continue;
        }
        if (visited++ % kProgressEvery == 0) progress_at(visited);
        if (!merge_before_leaving(run, batch[i])) {
            skip[i] = true;
            continue;
        }
        if (std::holds_alternative<MemeCandidateTarget>(batch[i].target) && !candidate_as_scanned(run, batch[i])) {
            skip[i] = true;
            continue;
        }
        std::optional<file_guard::Proven> proof;
        if (!item_as_recorded(run, batch[i], proof)) {
            skip[i] = true;
            continue;
        }
        for (const auto& f : batch[i].files) {
            if (!present(f.path)) {
                ++run.outcome.skipped_missing;
                continue;
            }
            // A derived copy goes only while it is the copy its row means; another file at its
            // place (the user's, of any length) stays, and the photo goes without it.
            std::optional<file_guard::Proven> copy;
            if (f.artifact) {
                auto proven = file_guard::prove_artifact(removal_roots(run.root, run.settings), *f.artifact,
                                                         file_guard::Act::Recycle);
                if (!proven) {
                    if (proven.error().kind == file_guard::Refusal::Kind::Missing) {
                        ++run.outcome.skipped_missing;
                    } else {
                        run.outcome.record_failure(proven.error().sentence);
                        run.left_copies.push_back(f.path);
                    }
                    continue;
                }
                copy = std::move(*proven);
            }
            collected.push_back({i, f.path, f.bytes, std::nullopt, std::move(copy)});
            if (proof && path_key(f.path) == path_key(proof->path())) collected.back().proof = std::move(proof);
        }
    }

    // The Trash must have room, however the files reach it; then, with a staging folder,
    // the files are parked there before anything is committed.
    std::set<std::string> failed;
    std::vector<fs::path> paths;
    for (const auto& c : collected) paths.push_back(c.path);
    if (auto refused = quota_refusal(run, paths)) {
        const std::string sentence = refused->substr(kQuotaRefusedMarker.size());
        run.outcome.record_failure(fmt::format("Trash refused {} file(s): {}", paths.size(), sentence));
        for (const auto& p : paths) failed.insert(path_key(p));
        run.halt = "Trash refused a batch: " + sentence;
    } else if (run.staging) {
        for (auto& c : collected) {
            if (c.proof) {
                if (auto same = c.proof->still_the_same(); !same) {
                    run.outcome.record_failure(same.error().sentence);
                    failed.insert(path_key(c.path));
                    continue;
                }
            }
            const fs::path to = *run.staging / staged_name(run.staged.fetch_add(1), c.path);
            if (auto moved = rename_no_replace(c.path, to); moved) {
                c.staged_at = to;
                c.proof.reset();
            } else if (!present(c.path)) {
                ++run.outcome.files_recycled;  // gone meanwhile: nothing of it is left to keep
            } else {
                run.outcome.record_failure(fmt::format("could not recycle {}: {}", c.path.string(), moved.error()));
                failed.insert(path_key(c.path));
            }
        }
    }

    // Second pass: undo items, ledger events and rows, one savepoint per item, one commit.
    const int64_t files_before = run.outcome.files_recycled;
    const int64_t bytes_before = run.outcome.bytes_freed;
    std::vector<bool> committed(n, false);
    std::vector<std::pair<std::size_t, RemovedRows>> effects;
    std::vector<UndoSpan> spans(n);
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
        if (run.entry) {
            spans[i].after = last_undo_seq(run.conn, *run.entry);
            journal_resolved_item(run.conn, *run.entry, item, run.root, run.staging);
            spans[i].last = last_undo_seq(run.conn, *run.entry);
        }
        record_item_event(run, item);
        auto removed = remove_catalog_rows(run.conn, item, run.outcome);
        if (!removed) {
            run.outcome.record_failure(removed.error());
            continue;  // the savepoint rolls the item's undo item, event and rows back together
        }
        if (auto released = sp->release(); !released) {
            run.outcome.record_failure(fmt::format("Orrerium could not save an item: {}", released.error()));
            continue;
        }
        committed[i] = true;
        effects.emplace_back(i, std::move(*removed));
    }
    if (began) began = run.conn.exec("COMMIT");
    if (!began) {
        // Nothing of this batch may reach the Trash: its rows and undo items are not saved.
        (void)run.conn.exec("ROLLBACK");
        for (const auto& c : collected)
            if (c.staged_at) (void)rename_no_replace(*c.staged_at, c.path);
        const std::string sentence = fmt::format(
            "Orrerium could not save a batch's changes to the catalog ({}), so none of its files went to the Trash. "
            "Nothing was lost.",
            began.error());
        run.outcome.record_failure(sentence);
        run.halt = sentence;
        return n - cut;
    }

    // The rows that went no longer answer for look-alikes, whatever happens to the files; a
    // photo whose rows come back below joins the index again.
    for (const auto& [i, e] : effects) {
        if (!e.photo_id || !run.lookalikes) continue;
        std::lock_guard lock(run.lookalikes->mutex);
        run.lookalikes->index.remove(*e.photo_id);
    }

    // The files leave only now, behind their saved records. A file the Trash does not take
    // keeps its item in the library.
    std::vector<bool> stayed(n, false);
    std::vector<bool> sent(n, false);  // an item of which a file reached the Trash (or its staging)
    std::vector<std::string> refusals;  // "could not recycle ..." of a file that stayed, by item below
    std::vector<std::size_t> refusal_item;
    std::vector<const Collected*> to_send;
    for (const auto& c : collected) {
        if (!committed[c.item]) {
            if (c.staged_at)
                if (auto back = rename_no_replace(*c.staged_at, c.path); !back)
                    run.outcome.record_failure(fmt::format("could not put {} back from the staging folder: {}",
                                                           c.path.string(), back.error()));
            continue;
        }
        if (c.staged_at) {
            ++run.outcome.files_recycled;
            run.outcome.bytes_freed += static_cast<int64_t>(c.bytes);
            sent[c.item] = true;
        } else if (!run.staging) {
            to_send.push_back(&c);
        }
    }
    // A file changed since its proof stays, and its item's other files with it.
    for (const auto* c : to_send) {
        if (!c->proof) continue;
        if (auto same = c->proof->still_the_same(); !same) {
            stayed[c->item] = true;
            refusals.push_back(same.error().sentence);
            refusal_item.push_back(c->item);
        }
    }
    std::erase_if(to_send, [&](const Collected* c) { return stayed[c->item]; });
    if (!to_send.empty()) {
        std::vector<fs::path> send;
        for (const auto* c : to_send) send.push_back(c->path);
        if (run.disposer.dispose_all(send)) {
            for (const auto* c : to_send) {
                if (!present(c->path)) {
                    run.outcome.record_recycled(static_cast<int64_t>(c->bytes));
                    sent[c->item] = true;
                    continue;
                }
                // Passed over without a word (a protected copy's file): it did not leave.
                stayed[c->item] = true;
                refusals.push_back(fmt::format("could not recycle {}: the Trash did not take it", c->path.string()));
                refusal_item.push_back(c->item);
            }
        } else {
            for (const auto* c : to_send) {
                // Once one of an item's files stays, the others stay beside it.
                if (stayed[c->item]) continue;
                if (auto one = run.disposer.dispose_one(c->path); one) {
                    run.outcome.record_recycled(static_cast<int64_t>(c->bytes));
                    sent[c->item] = true;
                } else if (!present(c->path)) {
                    ++run.outcome.files_recycled;
                } else {
                    stayed[c->item] = true;
                    refusals.push_back(fmt::format("could not recycle {}: {}", c->path.string(), one.error()));
                    refusal_item.push_back(c->item);
                }
            }
        }
    }

    int64_t duplicates_removed = 0;
    std::vector<std::optional<std::string>> kept_back(n);  // why an item that stayed has no rows, when it has none
    for (const auto& [i, e] : effects) {
        if (stayed[i]) {
            if (std::holds_alternative<OrphanFileTarget>(batch[i].target)) continue;  // it never had rows
            if (!run.entry) kept_back[i] = "no record of its rows was kept";
            else if (auto back = give_rows_back(run, *run.entry, spans[i]); !back) kept_back[i] = back.error();
            continue;
        }
        if (sent[i]) ++run.items_removed;
        if (e.photo_id) {
            ++run.outcome.photos_removed;
            run.freed_hashes.push_back(e.freed_hash);
        }
        if (counts_as_duplicate_removed(batch[i])) ++duplicates_removed;
    }
    for (std::size_t k = 0; k < refusals.size(); ++k) {
        const auto& why = kept_back[refusal_item[k]];
        run.outcome.record_failure(
            why ? fmt::format("{} \u2014 it is still in your library, but its catalog entry could not be put back "
                              "({}){}",
                              refusals[k], *why, run.entry ? "; undoing this action brings it back" : "")
                : fmt::format("{} \u2014 it stays in your library with its catalog entry", refusals[k]));
    }
    add_counter(run.conn, "duplicates_ever_removed", duplicates_removed);
    add_counter(run.conn, "files_ever_recycled", run.outcome.files_recycled - files_before);
    add_counter(run.conn, "bytes_ever_reclaimed", run.outcome.bytes_freed - bytes_before);
    return n - cut;
}

fs::path derived_file_path(const fs::path& root, std::string_view hash, std::string_view cache) {
    return root / ".orrerium" / std::string(cache) / std::string(hash.substr(0, 2)) / (std::string(hash) + ".jpg");
}

namespace {

void recycle_derived_file(MassRun& run, const fs::path& path) {
    if (auto sent = run.disposer.dispose_one(path); sent || !present(path)) {
        ++run.outcome.files_recycled;
        return;
    } else {
        run.outcome.record_failure(fmt::format("could not recycle the derived file {}: {} \u2014 it is still on disk "
                                               "and Verify will offer it again as an orphan",
                                               path.string(), sent.error()));
    }
}

void recycle_derived_batch(MassRun& run, const std::vector<fs::path>& paths, uint64_t& swept, uint64_t to_sweep) {
    auto refused = quota_refusal(run, paths);
    if (refused) {
        run.outcome.record_failure(fmt::format(
            "Trash refused {} derived file(s): {} \u2014 they are still on disk and Verify will offer them again as "
            "orphans",
            paths.size(), refused->substr(kQuotaRefusedMarker.size())));
    } else if (run.staging) {
        for (const auto& p : paths) {
            const fs::path to = *run.staging / staged_name(run.staged.fetch_add(1), p);
            if (rename_no_replace(p, to)) ++run.outcome.files_recycled;
            else recycle_derived_file(run, p);
        }
    } else if (run.disposer.dispose_all(paths)) {
        run.outcome.files_recycled += static_cast<int64_t>(paths.size());
    } else {
        for (const auto& p : paths) recycle_derived_file(run, p);
    }
    swept += paths.size();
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
    std::vector<fs::path> derived;
    for (const auto& hash : hashes) {
        if (hash.size() < 2) continue;
        auto st = run.conn.prepare(
            "SELECT (SELECT COUNT(*) FROM photos WHERE hash=?1) + (SELECT COUNT(*) FROM review_queue WHERE hash=?1) + "
            "(SELECT COUNT(*) FROM duplicates WHERE hash=?1)");
        if (!st) continue;
        st->bind(1, hash);
        auto row = st->step();
        if (!row || !*row || st->column_int(0) != 0) continue;
        for (const char* cache : {"thumbs", "derived/daily", "derived/hq"})
            if (const fs::path p = derived_file_path(run.root, hash, cache); present(p)) derived.push_back(p);
    }
    std::set<std::string> left;
    for (const auto& p : run.left_copies) left.insert(path_key(p));
    std::erase_if(derived, [&](const fs::path& p) { return left.contains(path_key(p)); });
    if (derived.size() > kStreamFiles) open_recycle_staging(run);

    const bool already_stopping = run.stop.load() || run.pause.load();
    uint64_t swept = 0;
    std::vector<fs::path> pending;
    bool cut_short = false;
    for (const auto& p : derived) {
        pending.push_back(p);
        if (pending.size() < kBatchWeight) continue;
        if (!already_stopping && (run.stop.load() || run.pause.load())) {
            cut_short = true;
            break;
        }
        recycle_derived_batch(run, pending, swept, derived.size());
        pending.clear();
    }
    if (!cut_short && !pending.empty() && (already_stopping || !(run.stop.load() || run.pause.load())))
        recycle_derived_batch(run, pending, swept, derived.size());

    if (!run.staging) return;
    std::error_code ec;
    if (!fs::is_directory(*run.staging, ec)) return;
    const bool empty = fs::is_empty(*run.staging, ec);
    if (ec || empty) {
        fs::remove(*run.staging, ec);
        return;
    }
    if (auto sent = run.disposer.dispose_one(*run.staging); !sent)
        // Always kept, beyond the cap and without counting: the folder holds the whole run.
        run.outcome.errors.push_back(
            fmt::format("could not recycle staging folder {}: {}", run.staging->string(), sent.error()));
}

}  // namespace recycle
