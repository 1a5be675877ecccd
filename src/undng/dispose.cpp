// What happens to the DNGs of a run once their RAW files are out: the ones whose RAW file is
// proved against their own digest, still on disk at full length, and whose DNG has not
// changed since, are moved aside or sent to the Trash; every other DNG stays where it is.
#include <algorithm>

#include <fmt/format.h>

#include "core/paths.h"
#include "core/text.h"
#include "core/utf8.h"
#include "ledger/ledger.h"
#include "ledger/reasons.h"
#include "library/folder_identity.h"
#include "library/file_guard.h"
#include "library/folders.h"
#include "library/own_file.h"
#include "library/photo_place.h"
#include "library/placing.h"
#include "library/protected_copy.h"
#include "library/row_write.h"
#include "recycle/recycle.h"
#include "settings/folders.h"
#include "settings/published.h"
#include "sorting/organize.h"
#include "undng/journal.h"
#include "undng/run.h"

namespace undng {

namespace fs = std::filesystem;

namespace {

struct DisposeRow {
    std::string path, output_path;
    int64_t uncompressed_len = 0, size = 0, mtime = 0;
    std::string blake3, dng_hash;  // the RAW file's bytes; a library DNG's, as proven when its RAW took its place
    bool owed = false;
};

void event(catalog::Connection& conn, ledger::PhotoEventKind kind, std::string from, std::optional<std::string> to,
           std::string reason) {
    ledger::PhotoEvent e;
    e.kind = kind;
    e.from_path = std::move(from);
    e.to_path = std::move(to);
    e.reason = std::move(reason);
    ledger::record_photo_event(conn, e);
}

// A library photo's DNG the disposal could not reach, or no longer: still to be sent to the
// Trash once it (and its RAW file) can be proven again, by the next start or run.
void set_owed(catalog::Connection& conn, const std::string& path, bool owed) {
    if (auto st = conn.prepare("UPDATE undng_scan SET dng_owed=?2 WHERE path=?1")) {
        st->bind(1, path).bind(2, owed ? 1 : 0);
        (void)st->run();
    }
}

// Whether the folder that should hold a file that is not there is there itself: a file gone
// from a folder that stands is gone; one whose folder is gone too may come back with it (another
// program moving the folder away for a moment, a drive not mounted yet). It decides only whether
// the DNG is still looked for later, never an act on a file.
bool folder_standing(const fs::path& file) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(file.parent_path(), ec));
}

void set_recycled(catalog::Connection& conn, const std::string& path, bool recycled) {
    if (auto st = conn.prepare("UPDATE undng_scan SET dng_recycled=?2, dng_trash='', dng_trash_id='', "
                               "at=datetime('now','localtime') WHERE path=?1")) {
        st->bind(1, path).bind(2, recycled ? 1 : 0);
        (void)st->run();
    }
}

// The hash of the bytes the DNG holds as it goes to the Trash or aside (`dng_left_hash`).
Status note_leaving(catalog::Connection& conn, const std::string& path, std::string_view hash) {
    auto st = conn.prepare("UPDATE undng_scan SET dng_left_hash=?2 WHERE path=?1");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, path).bind(2, hash);
    return st->run();
}

// The DNG's place aside, with the token and the identity of the file that is to stand there
// (the DNG's own for a rename); all empty once the move is taken back. Committed before the
// DNG moves.
Status set_moved_to(catalog::Connection& conn, const std::string& path, const std::string& to, std::string_view token,
                    const std::optional<own_file::Identity>& identity) {
    auto st = conn.prepare("UPDATE undng_scan SET dng_moved_to=?2, dng_move_token=?3, dng_move_identity=?4, "
                           "at=datetime('now','localtime') WHERE path=?1");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, path).bind(2, to).bind(3, token).bind(4, identity ? identity->text() : std::string());
    return st->run();
}

// The copy's identity, before it gets its name aside.
Status note_move_identity(catalog::Connection& conn, const std::string& path, const own_file::Identity& identity) {
    auto st = conn.prepare("UPDATE undng_scan SET dng_move_identity=?2 WHERE path=?1");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, path).bind(2, identity.text());
    return st->run();
}

// The move is done: only its place aside stays recorded.
void move_done(catalog::Connection& conn, const std::string& path) {
    if (auto st = conn.prepare("UPDATE undng_scan SET dng_move_token='', dng_move_identity='' WHERE path=?1")) {
        st->bind(1, path);
        (void)st->run();
    }
}

// Whether a photo's row names the DNG as its file, wherever the library files it; a catalog that
// cannot be read is taken as naming it, so the DNG stays.
bool named_by_a_photo(catalog::Connection& conn, const settings::Settings& s, const fs::path& library_root,
                      const fs::path& dng) {
    auto named = library::photo_naming(conn, s, library_root, dng);
    return !named || named->has_value();
}

// A library photo's DNG whose RAW file, which took the photo's place, is no longer the bytes the
// run wrote (another program wrote over it or put another file at its name): the RAW file is
// never the photo's any more, so the photo is this DNG again, proven the bytes the run took it
// from. Its row, original copy and records follow it back in one transaction with the journal,
// which ends the row's unpacking (nothing of it is owed the Trash or taken back by an undo), and
// the file at the RAW file's name is left as it is. False when the DNG does not prove or the
// catalog could not follow: the DNG then stays as it is, and stays owed.
bool keep_dng_as_photo(catalog::Connection& conn, const settings::Settings& s, const fs::path& library_root,
                       const DisposeRow& row, const std::string& sentence) {
    // Only while the photo's row still records the bytes the run wrote: a photo whose file
    // Orrerium itself rewrote since (its details written back, say) is that file, not the DNG.
    const auto rel = library_rel_path(library_root, fs::path(row.output_path));
    if (!rel) return false;
    auto id = conn.prepare("SELECT id FROM photos WHERE rel_path=?1");
    if (!id) return false;
    id->bind(1, *rel);
    std::vector<int64_t> ids;
    for (auto r = id->step(); r && *r; r = id->step()) ids.push_back(id->column_int(0));
    if (ids.size() != 1) return false;
    auto photo = file_guard::read_photo(conn, ids.front());
    if (!photo || core::ascii_lower(photo->current_hash()) != core::ascii_lower(row.blake3) ||
        photo->size != row.uncompressed_len)
        return false;
    auto proof = prove_unpacked(library_root, fs::path(row.path), static_cast<uint64_t>(std::max<int64_t>(row.size, 0)),
                                row.dng_hash, file_guard::Act::Read);
    if (!proof) return false;
    auto tx = catalog::Transaction::begin(conn);
    if (!tx) return false;
    auto pointed = repoint_catalog_photo(conn, s, library_root, fs::path(row.output_path), fs::path(row.path),
                                         row.dng_hash, row.size);
    if (!pointed || !*pointed) return false;
    auto up = conn.prepare("UPDATE undng_scan SET state='failed', error=?2, dng_recycled=0, dng_owed=0, dng_trash='', "
                           "dng_trash_id='', dng_left_hash='', at=datetime('now','localtime') WHERE path=?1");
    if (!up) return false;
    up->bind(1, row.path).bind(2, sentence);
    if (!up->run() || !tx->commit()) return false;
    carry_out_file_work(conn, s, library_root);
    return true;
}

}  // namespace

std::vector<fs::path> own_copy_folders(const settings::Settings& s) {
    std::vector<fs::path> out;
    if (auto archive = settings::duplicates_archive_dir(s)) out.push_back(*archive);
    for (const auto& p : settings::protected_copy_roots()) out.emplace_back(p);
    return out;
}

bool in_own_copy_folder(const std::vector<fs::path>& folders, const fs::path& path) {
    return library::PlaceSet(folders).holds(path);
}

bool dispose_dngs(catalog::Connection& conn, const settings::Settings& s, const fs::path& library_root,
                  int64_t run_id, Disposition disposition,
                  const fs::path& move_dir,
                  RecoverProgress& rec, const core::SharedFlag& stop, const RunSink& sink, uint64_t n,
                  bool library_photos_only, bool owed_only) {
    const auto report = [&] {
        if (sink.report) sink.report(n, n, core::Json(rec));
    };
    const bool move = disposition == Disposition::Move;
    const fs::path move_to = move_dir / "unDNG Source DNGs";
    if (move) {
        if (auto made = library::make_folder_in_library(library_root, move_to); !made) {
            push_error(rec, fmt::format("Orrerium could not create {} ({}) - every DNG was left exactly where it is.",
                                        core::path_text(move_to), made.error()));
            return true;
        }
        rec.move_dir = core::path_text(move_to);
    }
    rec.dngs_kept_unverified = count_for_run(
        conn, "SELECT COUNT(*) FROM undng_scan WHERE run_id=?1 AND state='recovered' AND verified=0", run_id);
    rec.dngs_kept_duplicate =
        count_for_run(conn, "SELECT COUNT(*) FROM undng_scan WHERE run_id=?1 AND state='duplicate'", run_id);

    // A recovered row with a sentence of its own is a library photo the catalog could not be
    // pointed away from: its DNG is still the photo and stays.
    std::vector<DisposeRow> rows;
    {
        auto st = conn.prepare(fmt::format(
            "SELECT path, output_path, uncompressed_len, size, mtime, dng_recycled, blake3, dng_hash, dng_owed FROM "
            "undng_scan WHERE run_id=?1 AND "
            "state='recovered' AND verified=1 AND dng_moved_to='' AND output_path<>'' AND error=''{}{} ORDER BY path",
            library_photos_only || owed_only ? " AND dng_hash<>''" : "", owed_only ? " AND dng_owed=1" : ""));
        if (!st) {
            push_error(rec, "Orrerium could not read its unDNG journal - every DNG was left exactly where it is.");
            return true;
        }
        st->bind(1, run_id);
        for (;;) {
            auto r = st->step();
            if (!r) {
                push_error(rec, fmt::format("Orrerium could not read its unDNG journal ({}) - every DNG was left "
                                            "exactly where it is.",
                                            r.error()));
                return true;
            }
            if (!*r) break;
            DisposeRow row{st->column_text(0), st->column_text(1), st->column_int(2), st->column_int(3),
                           st->column_int(4), st->column_text(6), st->column_text(7), st->column_int(8) != 0};
            // Marked for the Trash by a run cut short before it sent the DNG: sent now. One
            // marked and gone is in the Trash already.
            if (st->column_int(5) != 0 && !core::exists_no_follow(row.path)) continue;
            rows.push_back(std::move(row));
        }
    }

    const std::vector<fs::path> own = own_copy_folders(s);
    int64_t recycled_now = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const DisposeRow& row = rows[i];
        if (core::raised(stop)) {
            rec.stopped_early = true;
            if (recycled_now > 0) (void)library::bump_counter(conn, "files_ever_recycled", recycled_now);
            return false;
        }
        if (i % 64 == 0) report();
        if (sink.disposing) sink.disposing();
        const fs::path dng(row.path);
        rec.current = core::path_text(dng.filename());
        if (in_own_copy_folder(own, dng)) {
            ++(move ? rec.dngs_move_refused : rec.dngs_recycle_refused);
            push_error(rec, fmt::format("{}: this DNG is one of Orrerium's own kept copies (the Duplicates Archive or "
                                        "the protected copy), so it stays where it is.",
                                        row.path));
            continue;
        }
        // Any other DNG a photo's row names is that photo's own file, wherever it lies (the RAW
        // vault or a sorting folder set outside the library, whose files rows name by their
        // whole path): its RAW file waits for the import beside the others, and the DNG stays.
        if (row.dng_hash.empty() && named_by_a_photo(conn, s, library_root, dng)) {
            ++(move ? rec.dngs_move_refused : rec.dngs_recycle_refused);
            push_error(rec, fmt::format("{}: this DNG is a photo of your library, so it stays where it is; the camera "
                                        "RAW file unpacked from it waits at {} for the import.",
                                        row.path, row.output_path));
            continue;
        }
        // A library photo's DNG is a library file no row names: while it or its RAW file cannot
        // be found, it stays as it is, with a sentence, and (for the Trash) stays owed, so that
        // the next start sends it once both are back and proven. Found missing again by that
        // start from a folder that stands, it is gone.
        const auto owe = [&](std::string sentence) {
            ++(move ? rec.dngs_move_refused : rec.dngs_recycle_refused);
            if (!move) {
                set_owed(conn, row.path, true);
                sentence += " It goes to the Trash at the next start, once it can be found and proven again.";
            }
            push_error(rec, std::move(sentence));
        };
        const auto not_reached = [&](const fs::path& missing, std::string sentence) {
            if (row.dng_hash.empty()) return false;
            if (owed_only && folder_standing(missing)) {
                set_owed(conn, row.path, false);
                if (missing == dng) {
                    ++rec.dngs_already_gone;
                } else {
                    ++rec.dngs_kept_output_unproven;
                    push_error(rec, std::move(sentence));
                }
                return true;
            }
            owe(std::move(sentence));
            return true;
        };
        // A library photo's DNG kept because another file stands at its RAW file's name (a link,
        // no ordinary file, another length or other bytes than the run wrote) is the photo again;
        // one kept while the RAW file cannot be read or told (a row from before lengths were
        // kept) stays as it is, as the RAW file may still be the photo. The sentence says which.
        const auto other_at_raw = [&](const file_guard::Guarded<file_guard::Proven>& raw) {
            using Kind = file_guard::Refusal::Kind;
            if (raw || row.uncompressed_len < 1) return false;
            const Kind k = raw.error().kind;
            return k == Kind::Link || k == Kind::NotPlain || k == Kind::Size || k == Kind::Content;
        };
        const auto kept_unproven = [&](const std::string& why, bool other_there) {
            if (other_there && !row.dng_hash.empty() && keep_dng_as_photo(conn, s, library_root, row, why + "."))
                return fmt::format("{}, and the photo is this DNG again. ({})", why, row.output_path);
            return fmt::format("{}. ({})", why, row.output_path);
        };
        if (core::normalize_path(dng) == core::normalize_path(fs::path(row.output_path))) {
            ++(move ? rec.dngs_move_refused : rec.dngs_recycle_refused);
            push_error(rec, fmt::format("Refused to touch {} - the DNG and the recovered camera RAW file resolve to the "
                                        "same file. Nothing was moved or removed.",
                                        row.path));
            continue;
        }
        // The RAW file must be the bytes the run wrote (for a library photo's DNG, the photo's
        // file now), proven so by the guard: its length and its hash (a row from before lengths
        // were kept has no length to prove it by, and keeps its DNG).
        const auto raw_there = prove_unpacked(library_root, fs::path(row.output_path),
                                              static_cast<uint64_t>(std::max<int64_t>(row.uncompressed_len, 0)),
                                              row.blake3, file_guard::Act::Read);
        if (!raw_there && raw_there.error().kind == file_guard::Refusal::Kind::Missing &&
            not_reached(fs::path(row.output_path),
                        fmt::format("{}: The camera RAW file unpacked from this DNG is not on disk now, so Orrerium "
                                    "kept the DNG where it is. ({})",
                                    row.path, row.output_path)))
            continue;
        if (!raw_there && raw_there.error().kind != file_guard::Refusal::Kind::Missing &&
            raw_there.error().kind != file_guard::Refusal::Kind::Size && row.uncompressed_len >= 1) {
            ++rec.dngs_kept_output_unproven;
            push_error(rec, kept_unproven(fmt::format("{}: {} So Orrerium kept the DNG where it is", row.path,
                                                      raw_there.error().sentence),
                                          other_at_raw(raw_there)));
            continue;
        }
        if (!raw_there || row.uncompressed_len < 1) {
            ++rec.dngs_kept_output_unproven;
            push_error(rec, kept_unproven(fmt::format("{}: The camera RAW file unpacked from this DNG is not on disk at "
                                                      "its full size, so Orrerium kept the DNG where it is",
                                                      row.path),
                                          other_at_raw(raw_there)));
            continue;
        }
        // The DNG must still be the file the run unpacked: its length and time, proven by the
        // guard and held, so that the act meets that very file. One that is not there is left
        // to the act below, which finds it gone (or, a library photo's, not reached).
        std::optional<file_guard::Proven> dng_proof;
        if (auto unchanged = prove_unpacked(library_root, dng, static_cast<uint64_t>(std::max<int64_t>(row.size, 0)),
                                            "", file_guard::Act::Read)) {
            if (unchanged->identity().mtime_ns / 1'000'000'000 != row.mtime) {
                ++rec.dngs_kept_changed;
                push_error(rec, fmt::format("{}: This DNG changed after it was unpacked, so Orrerium kept it where it is.",
                                            row.path));
                continue;
            }
            dng_proof = std::move(*unchanged);
        } else if (unchanged.error().kind == file_guard::Refusal::Kind::Size) {
            ++rec.dngs_kept_changed;
            push_error(rec, fmt::format("{}: This DNG changed after it was unpacked, so Orrerium kept it where it is.",
                                        row.path));
            continue;
        } else if (unchanged.error().kind != file_guard::Refusal::Kind::Missing) {
            ++(move ? rec.dngs_move_refused : rec.dngs_recycle_refused);
            push_error(rec, fmt::format("Orrerium did not {} {}: {}. Nothing was changed.",
                                        file_guard::act_verb(move ? file_guard::Act::Move : file_guard::Act::Recycle),
                                        row.path, unchanged.error().what));
            continue;
        }
        // A library photo's DNG is a library file no row names any more: it goes only once the
        // guard has proven it the bytes the run took the photo from, and its RAW file (now the
        // photo) the bytes the run wrote.
        if (!row.dng_hash.empty()) {
            // A photo row naming the DNG again (imported anew, say) makes it a photo of its own.
            if (named_by_a_photo(conn, s, library_root, dng)) {
                ++(move ? rec.dngs_move_refused : rec.dngs_recycle_refused);
                push_error(rec, fmt::format("{}: a photo of the library is this DNG again, so it stays where it is.",
                                            row.path));
                continue;
            }
            auto proof = prove_unpacked(library_root, dng, static_cast<uint64_t>(row.size), row.dng_hash,
                                        move ? file_guard::Act::Move : file_guard::Act::Recycle);
            if (!proof) {
                if (proof.error().kind == file_guard::Refusal::Kind::Missing) {
                    (void)not_reached(dng, fmt::format("{}: this DNG is not where the unpack found it now (its folder "
                                                       "may have been moved away), so Orrerium left it as it is.",
                                                       row.path));
                } else {
                    ++(move ? rec.dngs_move_refused : rec.dngs_recycle_refused);
                    push_error(rec, proof.error().sentence);
                }
                continue;
            }
            dng_proof = std::move(*proof);
        }
        // What the DNG holds as it leaves, recorded before it leaves: the undo brings back only
        // these bytes, from the Trash or from aside, and lets the RAW file go only once they
        // stand at the DNG's place again (another file sent from the same place, or one put
        // there since, is not the DNG).
        if (dng_proof) {
            std::string leaving = row.dng_hash;
            if (leaving.empty()) {
                auto hashed = dng_proof->content_hash();
                if (!hashed) {
                    ++(move ? rec.dngs_move_refused : rec.dngs_recycle_refused);
                    push_error(rec, hashed.error().sentence);
                    continue;
                }
                leaving = std::move(*hashed);
            }
            if (auto noted = note_leaving(conn, row.path, leaving); !noted) {
                ++(move ? rec.dngs_move_refused : rec.dngs_recycle_refused);
                push_error(rec, fmt::format("{}: Orrerium could not write to its unDNG journal: {}", row.path,
                                            noted.error()));
                continue;
            }
        }
        // The act goes by name: the name must still lead to the file proven.
        const auto still_proven = [&] {
            if (!dng_proof) return true;
            auto same = dng_proof->still_the_same();
            if (same) return true;
            if (same.error().kind == file_guard::Refusal::Kind::Missing && not_reached(dng, same.error().sentence))
                return false;
            ++(move ? rec.dngs_move_refused : rec.dngs_recycle_refused);
            push_error(rec, same.error().sentence);
            return false;
        };
        if (move) {
            if (auto refusal = library::refuse_inside_protected_copy(dng)) {
                ++rec.dngs_move_refused;
                push_error(rec, fmt::format("{}: {}", row.path, *refusal));
                continue;
            }
            const uint64_t length = dng_proof ? dng_proof->size() : 0;
            // A name a photo's row holds while its file is away is never given to a DNG moved in.
            auto free = library::free_library_name(conn, library_root, move_to,
                                                   organize::safe_file_name(move_to, core::path_text(dng.filename())));
            if (!free) {
                ++rec.dngs_move_refused;
                push_error(rec, fmt::format("{}: {}", row.path, free.error()));
                continue;
            }
            const fs::path target = *free;
            const std::string target_text = core::path_text(target);
            // Marked first, with the run's token and the DNG's identity, so that a crash
            // between the move and the mark still leaves undo a way back, and a copy a crash
            // leaves aside is known as the run's own by the next start.
            if (!still_proven()) continue;
            auto token = own_file::new_token();
            if (!token) {
                ++rec.dngs_move_refused;
                push_error(rec, fmt::format("{}: {}", row.path, token.error()));
                continue;
            }
            if (auto marked = set_moved_to(conn, row.path, target_text, *token, own_file::identity_of(dng)); !marked) {
                (void)set_moved_to(conn, row.path, "", "", std::nullopt);
                ++rec.dngs_move_refused;
                push_error(rec, fmt::format("{}: Orrerium could not write to its unDNG journal: {}", row.path,
                                            marked.error()));
                continue;
            }
            if (sink.marked) sink.marked();
            run_step(RunStep::DngMarked);
            auto placed = library::place_file(dng, target, *token, [&](const own_file::Identity& copy) {
                return note_move_identity(conn, row.path, copy);
            });
            if (!placed) {
                (void)set_moved_to(conn, row.path, "", "", std::nullopt);
                if (placed.error().code == ENOENT) {
                    ++rec.dngs_already_gone;
                } else {
                    ++rec.dngs_move_refused;
                    push_error(rec, fmt::format("{}: {}", row.path, placed.error().message));
                }
                continue;
            }
            move_done(conn, row.path);
            ++rec.dngs_moved;
            rec.dngs_move_bytes += static_cast<int64_t>(length);
            event(conn, ledger::PhotoEventKind::Moved, row.path, target_text, ledger::reasons::kDngMovedAway);
            continue;
        }
        if (!still_proven()) continue;
        // Marked first: a crash after the send still finds the DNG in the Trash on undo.
        set_recycled(conn, row.path, true);
        if (sink.marked) sink.marked();
        run_step(RunStep::DngMarked);
        // A DNG that was not there when it was looked for has no proof, and nothing is sent: a
        // file put at its name since is not the DNG.
        platform::TrashSlot slot;
        auto sent = dng_proof ? recycle::recycle_proven(*dng_proof, slot)
                              : Result<recycle::RecycleOutcome>(recycle::RecycleOutcome{0, false, true});
        if (!sent) {
            set_recycled(conn, row.path, false);
            // A library photo's DNG proven its bytes that the system would not send (its folder
            // gone from under the send, say) is still owed.
            if (!row.dng_hash.empty()) owe(fmt::format("{}: {}", row.path, sent.error()));
            else {
                ++rec.dngs_recycle_refused;
                push_error(rec, fmt::format("{}: {}", row.path, sent.error()));
            }
            continue;
        }
        if (!sent->recycled) {
            set_recycled(conn, row.path, false);
            if (!not_reached(dng, fmt::format("{}: this DNG was no longer there when Orrerium sent it to the Trash, so "
                                              "Orrerium left it as it is.",
                                              row.path)))
                ++rec.dngs_already_gone;
            continue;
        }
        note_trash_slot(conn, row.path, slot);
        if (row.owed) set_owed(conn, row.path, false);
        ++rec.dngs_recycled;
        ++recycled_now;
        rec.dngs_recycle_bytes += static_cast<int64_t>(sent->bytes);
        event(conn, ledger::PhotoEventKind::Recycled, row.path, std::nullopt, ledger::reasons::kDngRecycled);
    }
    if (recycled_now > 0) (void)library::bump_counter(conn, "files_ever_recycled", recycled_now);
    rec.current.clear();
    report();
    return true;
}

}  // namespace undng
